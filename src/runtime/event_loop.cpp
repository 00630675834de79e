#include "runtime/event_loop.h"

#include <exception>

#include "telemetry/logger.h"

namespace tolvaren::runtime {

namespace {
constexpr std::string_view kTarget = "tolvaren_lib::runtime";
}

EventLoop::EventLoop()
    : thread_([this] {
        while (auto job = queue_.take()) {
          try {
            (*job)();
          } catch (const std::exception& e) {
            // A job that throws must not take the loop, and every later event, with it.
            telemetry::error(kTarget, "Event-loop job failed: {}", e.what());
          }
        }
      }) {}

EventLoop::~EventLoop() {
  queue_.close();
  if (thread_.joinable()) thread_.join();
}

bool EventLoop::post(Job job) { return queue_.push(std::move(job)); }

bool EventLoop::on_loop_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

}  // namespace tolvaren::runtime
