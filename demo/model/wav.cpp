/*
 * Writes the header field by field in RIFF order, so moving a line changes the format. The fields
 * add up to 44 bytes, the size reserved up front.
 */
#include "demo/model/wav.hpp"

#include <cstdint>

namespace demo_model {

namespace {

// Low byte first on every host: 16 in 4 bytes becomes 10 00 00 00.
void le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

std::string streamingWavHeader(unsigned sampleRate) {
  constexpr std::uint32_t unknown = 0xFFFFFFFF;
  constexpr std::uint16_t channels = 1, bitsPerSample = 16;
  constexpr std::uint16_t blockAlign = channels * bitsPerSample / 8;
  std::string h;
  h.reserve(44);
  h += "RIFF";
  le(h, unknown, 4);
  h += "WAVEfmt ";
  le(h, 16, 4);  // size of the fmt chunk
  le(h, 1, 2);   // integer PCM
  le(h, channels, 2);
  le(h, sampleRate, 4);
  // blockAlign is 1 * 16 / 8 = 2, so 24000 Hz gives 48000.
  le(h, sampleRate * blockAlign, 4);  // bytes per second
  le(h, blockAlign, 2);
  le(h, bitsPerSample, 2);
  h += "data";
  le(h, unknown, 4);
  return h;
}

}  // namespace demo_model
