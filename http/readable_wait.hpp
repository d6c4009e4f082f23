// A wait for a socket to become readable that costs no system call to start.
//
// Asio registers each socket once with its epoll set, edge-triggered for reads. A read queued on
// it needs nothing more from the kernel, but a read is tried at once when started (a system call
// that finds nothing when the peer cannot have answered yet), and Asio's own wait for readability
// (async_wait(wait_read)) re-arms the descriptor with epoll_ctl every time.
// `wait_readable_without_trying` is a read of no bytes: queued for free, done on the next edge
// (readable, end of stream or error), done at once when the reactor saw bytes arrive while
// nothing was queued or has not seen the socket drained yet (the caller's read may then find
// nothing), and ended with operation_aborted when the socket is cancelled or closed. It holds no
// buffer while it waits.
//
// Afterwards the socket stands as after an Asio read that came up short: the reactor tries no
// read before the next edge. So the caller reads the socket directly next, and keeps reading it
// directly while its reads fill their buffers; once a read comes up short (or finds nothing) Asio
// reads are as safe as after Asio's own. Where Asio does not use its epoll reactor this is Asio's
// own async_wait.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <boost/asio/version.hpp>

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
// The operation below is built on Asio's reactor internals (reactor_op, the socket's
// implementation, epoll_reactor::start_op), as they are in the Asio of Boost 1.81 (1.26.0) and
// of Boost 1.83 (1.28.2). Check them in another Asio before adding its version here.
#if BOOST_ASIO_VERSION != 102600 && BOOST_ASIO_VERSION != 102802
#error "http/readable_wait.hpp: this Asio is not one the readable wait was checked against"
#endif
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#define SPEECH_READABLE_WAIT_OWN 1
#endif

namespace http1 {

namespace net = boost::asio;

#if defined(SPEECH_READABLE_WAIT_OWN)
namespace readable_detail {

namespace ad = boost::asio::detail;

// Waits started through the reactor directly: a test checks that this path is the one taken.
inline std::size_t started = 0;

// The socket's reactor registration lives in its implementation, which basic_socket keeps to
// itself and its derived classes.
struct socket_access : net::ip::tcp::socket {
  static auto& implementation(net::ip::tcp::socket& s) { return (s.*(&socket_access::impl_)).get_implementation(); }
};

// A read that takes no bytes. It is always done, and it reports the socket drained, so the
// reactor tries nothing on it before the next edge.
template <class Handler, class IoExecutor>
class readable_op : public ad::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(readable_op);

  readable_op(Handler& handler, const IoExecutor& io_ex)
      : ad::reactor_op(boost::system::error_code(), &readable_op::do_perform, &readable_op::do_complete),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

  static status do_perform(ad::reactor_op*) { return done_and_exhausted; }

  static void do_complete(void* owner, ad::operation* base, const boost::system::error_code&, std::size_t) {
    auto* o = static_cast<readable_op*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    ad::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    // The handler is moved out before the operation's memory goes back: it may own that memory.
    ad::binder1<Handler, boost::system::error_code> handler(o->handler_, o->ec_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) {
      ad::fenced_block b(ad::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  Handler handler_;
  ad::handler_work<Handler, IoExecutor> work_;
};

struct initiate_readable {
  template <class Handler>
  void operator()(Handler&& h, net::ip::tcp::socket* s) const {
    using handler_type = std::decay_t<Handler>;
    using executor_type = net::ip::tcp::socket::executor_type;
    using op = readable_op<handler_type, executor_type>;
    handler_type handler(std::forward<Handler>(h));
    auto& impl = socket_access::implementation(*s);
    auto& reactor = net::use_service<ad::epoll_reactor>(net::query(s->get_executor(), net::execution::context));
    bool is_continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
    typename op::ptr p = {std::addressof(handler), op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) op(handler, s->get_executor());
    ++started;
    reactor.start_op(ad::epoll_reactor::read_op, impl.socket_, impl.reactor_data_, p.p, is_continuation, true);
    p.v = p.p = nullptr;
  }
};

}  // namespace readable_detail

template <class CompletionToken>
auto wait_readable_without_trying(net::ip::tcp::socket& s, CompletionToken&& token) {
  return net::async_initiate<CompletionToken, void(boost::system::error_code)>(readable_detail::initiate_readable{},
                                                                               token, &s);
}
#else
template <class CompletionToken>
auto wait_readable_without_trying(net::ip::tcp::socket& s, CompletionToken&& token) {
  return s.async_wait(net::socket_base::wait_read, std::forward<CompletionToken>(token));
}
#endif

}  // namespace http1
