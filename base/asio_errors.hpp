// How coroutines here await Asio operations: the error comes back as a value beside the result,
// never as an exception.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace asio_errors {

inline constexpr auto nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

inline boost::system::error_code make_error(boost::asio::error::basic_errors e) {
  return boost::asio::error::make_error_code(e);
}

}  // namespace asio_errors
