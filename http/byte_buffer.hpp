// A growable input buffer for one connection: bytes received but not yet parsed or handed on.
#pragma once

#include <boost/asio/buffer.hpp>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

namespace http1 {

namespace net = boost::asio;

// Given back while its connection idles, so an idle connection holds no buffer.
class byte_buffer {
 public:
  std::string_view view() const { return {data_.get() + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  std::size_t capacity() const { return cap_; }
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  net::mutable_buffer prepare(std::size_t want) {
    if (cap_ - end_ < want) {
      std::size_t live = size();
      if (begin_ > 0 && cap_ - live >= want) {
        std::memmove(data_.get(), data_.get() + begin_, live);
      } else {
        std::size_t cap = std::max({cap_ * 2, live + want, std::size_t{256}});
        std::unique_ptr<char[]> next(new char[cap]);  // not zero-filled
        if (live) std::memcpy(next.get(), data_.get() + begin_, live);
        data_ = std::move(next);
        cap_ = cap;
      }
      begin_ = 0;
      end_ = live;
    }
    return {data_.get() + end_, cap_ - end_};
  }
  void commit(std::size_t n) { end_ += n; }
  void release_if_empty() {
    if (size() == 0) {
      data_.reset();
      cap_ = begin_ = end_ = 0;
    }
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t cap_ = 0, begin_ = 0, end_ = 0;
};

}  // namespace http1
