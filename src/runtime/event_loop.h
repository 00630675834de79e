#pragma once
// The event-loop thread: the one thread on which the shell's own events and the
// commands that answer at once run, one after another, in the order they were
// posted. Until the desktop shell's main loop takes its place it is a thread
// of our own with its own queue.
//
// Thread-safe. Destroying the loop runs what is already queued, then joins
// the thread; a job posted after that is dropped.
#include <thread>

#include "runtime/job_queue.h"

namespace tolvaren::runtime {

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Queues `job` behind every job posted before it. False (and the job
  // dropped) once the loop is shutting down. Never waits for the job.
  bool post(Job job);

  // True on the loop's own thread.
  bool on_loop_thread() const;

 private:
  JobQueue queue_;
  std::jthread thread_;
};

}  // namespace tolvaren::runtime
