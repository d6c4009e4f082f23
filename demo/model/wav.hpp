// The WAV header of a stream whose length is not known when it starts: 16-bit mono PCM, with
// the RIFF and data sizes at their largest so a player reads on until the stream ends.
#pragma once

#include <string>

namespace demo_model {

// The 44 bytes of a canonical RIFF/WAVE header for 16-bit mono samples at `sampleRate`.
std::string streamingWavHeader(unsigned sampleRate);

}  // namespace demo_model
