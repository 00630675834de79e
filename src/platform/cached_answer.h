#pragma once
// An answer of the system that is asked for at most once per period, however
// often callers want it.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace tolvaren::platform {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

inline MonotonicClock steady_clock_now() {
  return [] { return std::chrono::steady_clock::now(); };
}

// Thread-safe. The mutex is held across the query, so callers within one
// period share one answer and at most one query runs at a time.
template <class T>
class CachedAnswer {
 public:
  CachedAnswer(std::chrono::seconds period, MonotonicClock clock) : period_(period), clock_(std::move(clock)) {}

  // The stored answer while the last query is less than `period` whole seconds
  // old; otherwise `query()`'s answer, which is then stored with the time.
  template <class Query>
  T get(Query&& query) {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    if (last_ && std::chrono::duration_cast<std::chrono::seconds>(now - last_->first) < period_) return last_->second;
    T answer = query();
    last_.emplace(now, answer);
    return answer;
  }

 private:
  const std::chrono::seconds period_;
  const MonotonicClock clock_;
  std::mutex mutex_;
  std::optional<std::pair<std::chrono::steady_clock::time_point, T>> last_;  // guarded by mutex_
};

}  // namespace tolvaren::platform
