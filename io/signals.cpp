/*
 * Turns blocked signals into callbacks on the loop: the mask from set_of serves both to block them
 * and to make the signalfd, whose events on_events drains into on_signal_.
 */
#include "io/signals.hpp"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace io {

namespace {

sigset_t set_of(std::initializer_list<int> signals) {
  sigset_t set;
  ::sigemptyset(&set);
  for (const int s : signals) ::sigaddset(&set, s);
  return set;
}

}  // namespace

// SIG_BLOCK adds to the thread's mask; signals blocked earlier stay blocked.
bool signal_watch::block(std::initializer_list<int> signals) {
  const sigset_t set = set_of(signals);
  return ::pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

signal_watch::signal_watch(loop& l, std::initializer_list<int> signals, std::function<void(int)> on_signal, int& error)
    : loop_(l), on_signal_(std::move(on_signal)) {
  const sigset_t set = set_of(signals);
  fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd_ < 0) {
    error = errno;
    return;
  }
  error = 0;
  // If this fails, fd_ stays open until the destructor, where remove() finds the key's generation
  // outdated and does nothing.
  key_ = loop_.add(fd_, EPOLLIN | EPOLLET, *this, error);
}

signal_watch::~signal_watch() {
  if (fd_ < 0) return;
  loop_.remove(key_);
  ::close(fd_);
}

// A standard signal sent twice before the read is pending once, so it gives one call.
void signal_watch::on_events(std::uint32_t) {
  // Edge-triggered: read until nothing is left, or a signal queued meanwhile would wait for
  // the next one.
  signalfd_siginfo info;
  while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) on_signal_(static_cast<int>(info.ssi_signo));
}

}  // namespace io
