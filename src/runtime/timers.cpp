/*
 * Fires callbacks on one thread from a map ordered by due time, so its first entry is the next to
 * run. Adding a timer signals that thread, which may then have to shorten its sleep. Handles share
 * a state with the map entry, and its cancelled flag decides whether a handle may still reach its
 * owner.
 */
#include "runtime/timers.h"

#include <atomic>
#include <exception>

#include "telemetry/logger.h"

namespace tolvaren::runtime {

struct TimerHandle::State {
  Timers* owner = nullptr;
  std::uint64_t id = 0;
  std::atomic<bool> cancelled{false};
};

void TimerHandle::cancel() const {
  // The exchange lets only the first cancel among all copies of a handle reach the owner.
  if (state_ && !state_->cancelled.exchange(true)) state_->owner->cancel(*state_);
}

Timers::Timers() : thread_([this](std::stop_token stop) { run(stop); }) {}

Timers::~Timers() {
  thread_.request_stop();
  changed_.notify_all();
  thread_.join();
  std::lock_guard lock(mutex_);
  // Handles may outlive this object; the flag keeps them from following the owner pointer later.
  for (auto& [when, entry] : due_) entry.state->cancelled = true;
  due_.clear();
}

TimerHandle Timers::after(Clock::duration delay, Job callback) {
  return add(Clock::now() + delay, Clock::duration::zero(), std::move(callback));
}

TimerHandle Timers::every(Clock::duration interval, Job callback) {
  return add(Clock::now(), interval, std::move(callback));
}

TimerHandle Timers::add(Clock::time_point first, Clock::duration interval, Job callback) {
  auto state = std::make_shared<TimerHandle::State>();
  state->owner = this;
  {
    std::lock_guard lock(mutex_);
    state->id = next_id_++;
    due_.emplace(first, Entry{state, interval, std::make_shared<Job>(std::move(callback))});
  }
  changed_.notify_all();
  return TimerHandle(state);
}

void Timers::cancel(const TimerHandle::State& state) {
  std::lock_guard lock(mutex_);
  for (auto it = due_.begin(); it != due_.end(); ++it) {
    if (it->second.state.get() == &state) {
      due_.erase(it);
      break;
    }
  }
}

void Timers::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      changed_.wait(lock, stop, [this] { return !due_.empty(); });
      continue;
    }
    const auto next = due_.begin()->first;
    if (Clock::now() < next) {
      // Ends early when the map was emptied or an earlier timer came in; one due at the same time
      // or later leaves the sleep as it is.
      changed_.wait_until(lock, stop, next, [this, next] { return due_.empty() || due_.begin()->first < next; });
      continue;
    }
    auto node = due_.extract(due_.begin());
    Entry entry = std::move(node.mapped());
    if (entry.interval != Clock::duration::zero()) {
      // Counted from the planned tick, not from now, so late ticks catch up.
      due_.emplace(node.key() + entry.interval, entry);
    }
    // A one-shot timer is spent once it fires: its handle must not reach
    // back into the timers from then on, they may be gone.
    const bool cancelled = entry.interval == Clock::duration::zero() ? entry.state->cancelled.exchange(true)
                                                                     : entry.state->cancelled.load();
    // The callback may add or cancel timers, which takes this same mutex.
    lock.unlock();
    if (!cancelled) {
      try {
        (*entry.callback)();
      } catch (const std::exception& e) {
        telemetry::error("tolvaren_lib::runtime", "Timer callback failed: {}", e.what());
      }
    }
    lock.lock();
  }
}

}  // namespace tolvaren::runtime
