// The build compiles Asio separately (BOOST_ASIO_SEPARATE_COMPILATION); the harness has its own
// copy rather than linking the service's, with Asio's TLS support for the TLS model.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
