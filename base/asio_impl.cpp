// The one translation unit that compiles Asio, Asio's TLS support and Beast.
#include <sys/mman.h>

#include <cstddef>
#include <mutex>
#include <new>

#include <atomic>

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/object_pool.hpp>
#include <boost/asio/version.hpp>

#include "base/asio_internals.hpp"

// What follows replaces a function template of Asio's detail namespace. It was written for, and is
// tested with, the Asio of Boost 1.81 (1.26.0) and of Boost 1.83 (1.28.2). Another Asio may call
// something else to make the state, and the slab would then free what plain `new` made: check the
// reactor's use of object_pool_access against this file (tests/base/asio_internals_test.cpp shows
// whether the specialisation is called) before adding its version here.
#if defined(BOOST_ASIO_HAS_EPOLL) && BOOST_ASIO_VERSION != 102600 && BOOST_ASIO_VERSION != 102802
#error "base/asio_impl.cpp: this Asio is not one the descriptor-state slab was checked against"
#endif

// Asio keeps the reactor's state for every descriptor it ever registered, to reuse it, and makes
// each with plain `new`. After a burst of thousands of connections those small objects are left
// scattered through the heap among the memory the connections freed, each pinning its page, and
// the process could not give the burst's memory back. They come from blocks of their own here,
// outside the heap; a freed one is reused as before. (Only the epoll reactor has this state.)
#if defined(BOOST_ASIO_HAS_EPOLL)
namespace {

using descriptor_state = boost::asio::detail::epoll_reactor::descriptor_state;

class descriptor_slab {
 public:
  void* take() {
    std::lock_guard lock(mutex_);
    if (!free_) grow();
    slot* s = free_;
    free_ = s->next;
    return s;
  }

  void give(void* p) {
    std::lock_guard lock(mutex_);
    auto* s = static_cast<slot*>(p);
    s->next = free_;
    free_ = s;
  }

 private:
  union slot {
    slot* next;
    alignas(descriptor_state) unsigned char bytes[sizeof(descriptor_state)];
  };
  static constexpr std::size_t block_bytes = 64 * 1024;

  void grow() {
    void* m = ::mmap(nullptr, block_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    auto* slots = static_cast<slot*>(m);
    for (std::size_t i = 0; i < block_bytes / sizeof(slot); ++i) {
      slots[i].next = free_;
      free_ = &slots[i];
    }
  }

  std::mutex mutex_;
  slot* free_ = nullptr;
};

descriptor_slab& slab() {
  static descriptor_slab* s = new descriptor_slab;  // outlives every io_context
  return *s;
}

std::atomic<std::size_t> states_made{0};

}  // namespace

std::size_t asio_internals::descriptor_states_made() { return states_made.load(std::memory_order_relaxed); }

namespace boost::asio::detail {

template <>
descriptor_state* object_pool_access::create<descriptor_state, bool>(bool locking) {
  void* p = slab().take();
  states_made.fetch_add(1, std::memory_order_relaxed);
  try {
    return new (p) descriptor_state(locking);
  } catch (...) {
    slab().give(p);
    throw;
  }
}

template <>
void object_pool_access::destroy<descriptor_state>(descriptor_state* o) {
  o->~descriptor_state();
  slab().give(o);
}

}  // namespace boost::asio::detail
#else
std::size_t asio_internals::descriptor_states_made() { return 0; }
#endif

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
