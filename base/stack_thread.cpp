/*
 * Runs a callable on a new pthread with a chosen stack size and joins it before returning, so the
 * caller's callable, passed by address, outlives the thread.
 */
#include "base/stack_thread.hpp"

#include <pthread.h>

namespace threads {

namespace {
void* run(void* work) {
  (*static_cast<const std::function<void()>*>(work))();
  return nullptr;
}
}  // namespace

bool run_with_stack(std::size_t bytes, const std::function<void()>& work) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t thread;
  // A size below PTHREAD_STACK_MIN is rejected here, before any thread starts.
  bool made = pthread_attr_setstacksize(&attr, bytes) == 0 &&
              pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&work)) == 0;
  pthread_attr_destroy(&attr);
  return made && pthread_join(thread, nullptr) == 0;
}

}  // namespace threads
