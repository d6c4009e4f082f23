// What every stand-in keeps across its connection threads: the handler a test may swap while
// connections are being served, and what arrived, in order, with a wait for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace testing_support {

template <class T>
class shared_value {
 public:
  explicit shared_value(T value) : value_(std::move(value)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

template <class T>
class arrival_log {
 public:
  // Appends `record` and returns its index, for update().
  std::size_t add(T record) {
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      index = records_.size();
      records_.push_back(std::move(record));
    }
    changed_.notify_all();
    return index;
  }
  template <class Change>
  void update(std::size_t index, Change change) {
    std::lock_guard lock(mutex_);
    change(records_[index]);
  }
  std::vector<T> all() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // True once at least `n` have arrived within `limit`; milliseconds::max() waits without one.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    auto enough = [&] { return records_.size() >= n; };
    if (limit != std::chrono::milliseconds::max()) return changed_.wait_for(lock, limit, enough);
    changed_.wait(lock, enough);
    return true;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<T> records_;
};

}  // namespace testing_support
