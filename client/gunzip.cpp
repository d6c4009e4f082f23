/*
 * Inflates gzip data piece by piece: zs_ carries the decoder's state between calls, and once
 * ended_ is set, further input is left unconsumed.
 */
#include "client/gunzip.hpp"

namespace outbound {

// Adding 16 makes zlib expect a gzip wrapper.
gunzip::gunzip() { ready_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK; }

gunzip::~gunzip() {
  if (ready_) inflateEnd(&zs_);
}

gunzip::step gunzip::decode(std::string_view in, char* out, std::size_t cap) {
  step s;
  if (!ready_) {
    s.error = true;
    return s;
  }
  if (ended_) {
    s.end = true;
    return s;
  }
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs_.avail_in = static_cast<uInt>(in.size());
  zs_.next_out = reinterpret_cast<Bytef*>(out);
  zs_.avail_out = static_cast<uInt>(cap);
  int rc = inflate(&zs_, Z_NO_FLUSH);
  s.consumed = in.size() - zs_.avail_in;
  s.produced = cap - zs_.avail_out;
  // Z_BUF_ERROR means no progress without more input or room, so a later call can continue.
  if (rc == Z_STREAM_END) {
    ended_ = s.end = true;
  } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
    s.error = true;
  }
  return s;
}

}  // namespace outbound
