#pragma once
// Reads a child's pipe one line at a time, each read bounded by a deadline, so
// that a caller waiting for one particular line (a sign-in token, say) can give
// up at a fixed time however quiet or chatty the child is.
//
// Not thread-safe: one reader per pipe.
#include <chrono>
#include <string>

#include "common/result.h"
#include "platform_base/unique_fd.h"

namespace tolvaren::platform {

class PipeLineReader {
 public:
  enum class Status {
    Line,      // `line` holds the next line, without its line end
    End,       // the pipe was closed after the last line
    TimedOut,  // the deadline passed before a whole line arrived
  };
  struct Next {
    Status status;
    std::string line;
  };
  using Clock = std::chrono::steady_clock;

  explicit PipeLineReader(UniqueFd fd) : fd_(std::move(fd)) {}

  // The next line ("\n" ends it; a "\r" before it stays, for the caller to
  // trim); a last line without a line end is a line too. A read failure is the
  // system's error text.
  Result<Next, std::string> next(Clock::time_point deadline);
  // Every line until the end, with no deadline.
  Result<Next, std::string> next() { return next(Clock::time_point::max()); }

 private:
  UniqueFd fd_;
  std::string pending_;  // bytes read after the last line handed out
  bool ended_ = false;
};

}  // namespace tolvaren::platform
