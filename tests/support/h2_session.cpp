/*
 * Builds libnghttp2 server sessions from a table of callbacks and a few settings, handing each
 * back with its SETTINGS frame queued but not yet written, so the caller still has to make the
 * session send.
 */
#include "tests/support/h2_session.hpp"

namespace testing_support {

// With NGHTTP2_NV_FLAG_NONE nghttp2 copies both strings when a frame is submitted, so they need
// not live until it is written. The casts are there because the C struct takes non-const pointers.
nghttp2_nv h2_field(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

nghttp2_session* new_h2_server_session(const h2_server_callbacks& callbacks, void* user_data,
                                       const h2_server_settings& settings) {
  nghttp2_session_callbacks* cb = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0) return nullptr;
  if (callbacks.send) nghttp2_session_callbacks_set_send_callback(cb, callbacks.send);
  if (callbacks.begin_headers) nghttp2_session_callbacks_set_on_begin_headers_callback(cb, callbacks.begin_headers);
  if (callbacks.header) nghttp2_session_callbacks_set_on_header_callback(cb, callbacks.header);
  if (callbacks.data_chunk) nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, callbacks.data_chunk);
  if (callbacks.frame_recv) nghttp2_session_callbacks_set_on_frame_recv_callback(cb, callbacks.frame_recv);
  if (callbacks.frame_send) nghttp2_session_callbacks_set_on_frame_send_callback(cb, callbacks.frame_send);
  if (callbacks.frame_not_send) nghttp2_session_callbacks_set_on_frame_not_send_callback(cb, callbacks.frame_not_send);
  if (callbacks.stream_close) nghttp2_session_callbacks_set_on_stream_close_callback(cb, callbacks.stream_close);
  nghttp2_session* session = nullptr;
  int rv = nghttp2_session_server_new(&session, cb, user_data);
  // The session keeps its own copy of the callback table, so the table is freed here whether or
  // not the session was made.
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) return nullptr;
  nghttp2_settings_entry entries[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings.initial_window_size},
  };
  bool ok = nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, entries, 2) == 0;
  // Stream 0 stands for the connection. SETTINGS cannot change the connection's window, so a size
  // of its own needs this call, which makes nghttp2 announce a larger one with WINDOW_UPDATE.
  if (ok && settings.connection_window > 0)
    ok = nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, settings.connection_window) == 0;
  if (ok) return session;
  nghttp2_session_del(session);
  return nullptr;
}

}  // namespace testing_support
