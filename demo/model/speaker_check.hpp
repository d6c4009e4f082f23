// The speaker a clone request carries: a zip archive as torch.save writes it, holding a tensor of
// 1,024 bfloat16 values in an entry ending in "data/0". The archive is checked structurally (every
// entry stored, inside the bytes, with the right CRC) and the embedding turned into a voice pitch.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace demo_model {

constexpr std::size_t embeddingValues = 1024;
// espeak-ng's own pitch, used for every voice but a cloned one.
constexpr int defaultPitch = 50;

struct speakerEmbedding {
  std::vector<float> values;  // embeddingValues of them when the check passed
  std::string problem;        // why the archive was refused; empty when it passed
  bool ok() const { return problem.empty(); }
};

// Reads the embedding out of a speaker archive, or says what is wrong with the archive.
speakerEmbedding readSpeaker(std::string_view archive);

// A pitch (espeak-ng's 0-100 scale) for the embedding: its mean, as a z-score against the
// spread of its values, picks a point in 20-40 or 60-80, so a clone never sounds like the
// default pitch and the same speaker always gets the same pitch.
int pitchFor(const std::vector<float>& embedding);

}  // namespace demo_model
