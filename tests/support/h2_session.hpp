// What a libnghttp2 server session takes to set up, shared by the HTTP/2 stand-in and the
// benchmark's HTTP/2 model: both are servers that libnghttp2 drives, with their own callbacks.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <string_view>

namespace testing_support {

// A header field as nghttp2 takes it, pointing into `name` and `value`, which must outlive the
// call it is given to.
nghttp2_nv h2_field(std::string_view name, std::string_view value);

// The callbacks of a server session; those left null are not set.
struct h2_server_callbacks {
  nghttp2_send_callback send = nullptr;
  nghttp2_on_begin_headers_callback begin_headers = nullptr;
  nghttp2_on_header_callback header = nullptr;
  nghttp2_on_data_chunk_recv_callback data_chunk = nullptr;
  nghttp2_on_frame_recv_callback frame_recv = nullptr;
  nghttp2_on_frame_send_callback frame_send = nullptr;
  nghttp2_on_frame_not_send_callback frame_not_send = nullptr;
  nghttp2_on_stream_close_callback stream_close = nullptr;
};

struct h2_server_settings {
  std::uint32_t max_concurrent_streams = 100;
  std::uint32_t initial_window_size = 65535;  // each stream's window for what the client sends
  std::int32_t connection_window = 0;         // the connection's; 0 keeps the protocol's 65535
};

// A server session calling back with `user_data`, its SETTINGS frame already submitted. Null when
// libnghttp2 refuses.
nghttp2_session* new_h2_server_session(const h2_server_callbacks& callbacks, void* user_data,
                                       const h2_server_settings& settings);

}  // namespace testing_support
