// Helpers shared by the fuzz targets: a check that stops the run with a message, and a small
// deterministic source of split points drawn from the input itself, so that every finding
// replays exactly from its saved input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(cond)                                                                        \
  do {                                                                                          \
    if (!(cond)) fuzzing::broken(__FILE__, __LINE__, #cond);                                    \
  } while (0)

namespace fuzzing {

[[noreturn]] inline void broken(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

// A parsed header value: no byte that could end the line or hide in it, and trimmed at both ends,
// folded values too.
inline bool header_value_ok(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  if (v.empty()) return true;
  return v.front() != ' ' && v.front() != '\t' && v.back() != ' ' && v.back() != '\t';
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// splitmix64, seeded with an FNV-1a hash of the input.
class split_source {
 public:
  explicit split_source(std::string_view input) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : input) h = (h ^ c) * 0x100000001b3ull;
    state_ = h ^ input.size();
  }
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // A number in [lo, hi].
  std::size_t between(std::size_t lo, std::size_t hi) { return lo + static_cast<std::size_t>(next() % (hi - lo + 1)); }

 private:
  std::uint64_t state_;
};

// Piece lengths for feeding `total` bytes: one byte at a time (style 0), short random pieces
// (style 1) or a few long ones (style 2).
template <class Piece>
void for_each_piece(std::size_t total, int style, split_source& rng, Piece&& piece) {
  std::size_t at = 0;
  while (at < total) {
    std::size_t n = style == 0 ? 1 : style == 1 ? rng.between(1, 8) : rng.between(1, total - at);
    n = n > total - at ? total - at : n;
    piece(at, n);
    at += n;
  }
}

}  // namespace fuzzing
