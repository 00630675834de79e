#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "telemetry/logger.h"

namespace tolvaren::testing {

// Collects every log record written while it exists.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  struct Record {
    telemetry::Level level;
    std::string target;
    std::string text;     // the whole formatted record, line end included
    std::string message;  // the part after "] ", without the final line end
  };

  std::vector<Record> records() const;
  // Messages (of the given target, when not empty) in writing order.
  std::vector<std::string> messages(const std::string& target = "") const;
  // How many messages contain `needle`.
  std::size_t count(const std::string& needle) const;
  bool contains(const std::string& needle) const { return count(needle) > 0; }

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
  int handle_;
};

}  // namespace tolvaren::testing
