// Counters on the places where the tree reaches into Asio's internals, so that a test can tell
// that the internal path is the one taken (see base/asio_impl.cpp).
#pragma once

#include <cstddef>

namespace asio_internals {

// Reactor descriptor states made through the slab of base/asio_impl.cpp (none where Asio does
// not use its epoll reactor).
std::size_t descriptor_states_made();

}  // namespace asio_internals
