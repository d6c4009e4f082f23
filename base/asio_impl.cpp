// The one translation unit that compiles Asio, Asio's TLS support and Beast. The service makes
// no Asio I/O object (its sockets, deadlines and signals are the I/O unit's, io/), so none of
// Asio's reactor runs in it; tests, tools and the demo still use it.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
