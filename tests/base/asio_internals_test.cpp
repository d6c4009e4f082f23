// The tree's reaches into Asio's internals take the path they were written for: a change in Asio
// that bypassed them would otherwise go unnoticed (or, for the slab, free what it did not make).
#include "base/asio_internals.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace {

TEST(AsioInternals, DescriptorStatesComeFromTheSlab) {
#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
  boost::asio::io_context io;  // a fresh reactor has no state to reuse
  std::size_t before = asio_internals::descriptor_states_made();
  boost::asio::ip::tcp::socket s(io);
  s.open(boost::asio::ip::tcp::v4());
  EXPECT_EQ(asio_internals::descriptor_states_made(), before + 1);
#else
  GTEST_SKIP() << "Asio does not use its epoll reactor here";
#endif
}

}  // namespace
