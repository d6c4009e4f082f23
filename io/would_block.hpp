// Whether a read or send that does not wait found nothing to do: the socket had no bytes, or no
// room. Both spellings the system uses for it.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace io {

inline bool would_block(const boost::system::error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

}  // namespace io
