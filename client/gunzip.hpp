// Streaming gzip decoding of a reply body, piece by piece as it arrives.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <string_view>

namespace outbound {

class gunzip {
 public:
  gunzip();
  ~gunzip();
  gunzip(const gunzip&) = delete;
  gunzip& operator=(const gunzip&) = delete;

  struct step {
    std::size_t consumed = 0;
    std::size_t produced = 0;
    bool end = false;    // the gzip stream is complete (checksum verified)
    bool error = false;  // corrupt data or a bad checksum
  };
  // Decodes from `in` into out[0, cap).
  step decode(std::string_view in, char* out, std::size_t cap);
  bool ended() const { return ended_; }

 private:
  z_stream zs_{};
  bool ready_ = false;
  bool ended_ = false;
};

}  // namespace outbound
