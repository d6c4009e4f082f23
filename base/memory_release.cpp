#include "base/memory_release.hpp"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstdlib>

// The sizes and counts below are those of glibc's per-thread cache in the releases the tree is
// tested with (glibc 2.36 in Debian 12, 2.41 in Debian 13). Check them in another glibc before
// adding its version here.
#if !defined(__GLIBC__) || __GLIBC__ != 2 || (__GLIBC_MINOR__ != 36 && __GLIBC_MINOR__ != 41)
#error "base/memory_release.cpp: this C library is not one the cache emptying was checked against"
#endif

namespace memory {

namespace {

// glibc keeps a small cache of freed chunks per size (up to 7 each, for requests up to 1032
// bytes) that malloc_trim does not touch. After a burst it holds chunks freed last, spread over
// the whole heap, and each pins its page. The cache is emptied into chunks held here, refilled
// with chunks made after the heap was consolidated (carved side by side), and the scattered
// ones are then freed for the trim to release.
constexpr std::size_t cached_sizes = 64;
constexpr std::size_t cached_per_size = 7;
constexpr std::size_t request_size(std::size_t i) { return 24 + 16 * i; }

using held = std::array<std::array<void*, cached_per_size>, cached_sizes>;

void take_all(held& h) {
  for (std::size_t i = 0; i < cached_sizes; ++i)
    for (auto& p : h[i]) p = std::malloc(request_size(i));
}

void give_all(held& h) {
  for (auto& size : h)
    for (void* p : size) std::free(p);
}

}  // namespace

bool release_after_burst::observe(std::size_t open) {
  peak_ = std::max(peak_, open);
  if (peak_ - open < min_drop_ || open > peak_ / 2) return false;
  static held scattered, fresh;
  take_all(scattered);
  ::malloc_trim(0);
  take_all(fresh);
  give_all(fresh);
  give_all(scattered);
  ::malloc_trim(0);
  peak_ = open;
  return true;
}

}  // namespace memory
