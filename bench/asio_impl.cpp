// The build compiles Asio separately (BOOST_ASIO_SEPARATE_COMPILATION); the harness has its own
// copy rather than linking the service's.
#include <boost/asio/impl/src.hpp>
