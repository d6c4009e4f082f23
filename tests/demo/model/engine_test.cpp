#include "demo/model/engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr const char* paragraph =
    "The relay passes the audio on as soon as the model produces it, so a listener hears the first "
    "words while the rest of the paragraph is still being made. That is the whole point of streaming.";

struct outcome {
  std::size_t pieces = 0, samples = 0;
  bool complete = false;
  bool onWorker = true;
};

// Runs one job to its end (bounded); `stopAfter` pieces in, the job asks to stop.
outcome run(demo_model::engine& e, std::size_t stopAfter) {
  auto result = std::make_shared<outcome>();
  std::promise<void> over;
  auto finished = over.get_future();
  demo_model::speechJob job;
  job.text = paragraph;
  job.voice = "en";
  const auto caller = std::this_thread::get_id();
  auto stop = job.stop;
  job.audio = [=](std::vector<std::int16_t>&& s) {
    result->onWorker = result->onWorker && std::this_thread::get_id() != caller;
    result->samples += s.size();
    if (++result->pieces == stopAfter) stop->store(true);
  };
  job.done = [result, &over](bool complete) {
    result->complete = complete;
    over.set_value();
  };
  e.submit(std::move(job));
  EXPECT_EQ(finished.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(e.waitIdle(5s));
  return *result;
}

TEST(Engine, SynthesizesOnItsWorkerAndStopsWhenAsked) {
  demo_model::engine e;
  ASSERT_TRUE(e.ready());
  EXPECT_EQ(e.sampleRate(), 22050);
  ASSERT_FALSE(e.voices().empty());
  EXPECT_EQ(e.voices().front(), "en");

  const outcome whole = run(e, 0);
  EXPECT_TRUE(whole.complete);
  EXPECT_TRUE(whole.onWorker);
  EXPECT_GT(whole.samples, 22050u * 5) << "several seconds of speech";
  ASSERT_GT(whole.pieces, 10u);

  // Stopped after its second piece, the synthesis goes no further and reports it did not finish.
  const outcome stopped = run(e, 2);
  EXPECT_FALSE(stopped.complete);
  EXPECT_EQ(stopped.pieces, 2u);

  // The engine carries on with the next job as usual (espeak-ng's output varies a little from run to run).
  const outcome next = run(e, 0);
  EXPECT_TRUE(next.complete);
  EXPECT_GT(next.samples, whole.samples * 9 / 10);
}

}  // namespace
