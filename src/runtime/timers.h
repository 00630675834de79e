#pragma once
// Timers of our own: one-shot and periodic callbacks on one timer thread. The
// callback runs on that thread and must be short; work that takes time is
// handed on to the task runtime from inside it.
//
// Periodic timers tick at once when started and then every interval counted
// from the first tick, so a tick that comes late (a slow callback, a loaded
// machine) is delivered as soon as possible and the ones after it are not
// shifted; missed ticks are delivered one after the other.
//
// Thread-safe. Destroying `Timers` cancels every timer and joins the thread;
// a callback running then is waited for.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime/job_queue.h"

namespace tolvaren::runtime {

using Clock = std::chrono::steady_clock;

class Timers;

// Cancels its timer; copies share one timer. Cancelling a timer that already
// fired, or twice, or after its `Timers` are gone, does nothing. Once `cancel` returns, the callback does not
// start again (one running on the timer thread may still be finishing unless
// `cancel` was called from that callback).
class TimerHandle {
 public:
  TimerHandle() = default;
  void cancel() const;

 private:
  friend class Timers;
  struct State;
  explicit TimerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class Timers {
 public:
  Timers();
  ~Timers();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  TimerHandle after(Clock::duration delay, Job callback);
  TimerHandle every(Clock::duration interval, Job callback);

 private:
  friend class TimerHandle;
  struct Entry {
    std::shared_ptr<TimerHandle::State> state;
    Clock::duration interval{};  // zero for a one-shot timer
    std::shared_ptr<Job> callback;
  };
  TimerHandle add(Clock::time_point first, Clock::duration interval, Job callback);
  void cancel(const TimerHandle::State& state);
  void run(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::multimap<Clock::time_point, Entry> due_;  // guarded by mutex_
  std::uint64_t next_id_ = 1;                    // guarded by mutex_
  std::jthread thread_;
};

}  // namespace tolvaren::runtime
