/*
 * Registers a log observer for the object's lifetime and stores a copy of each record under a
 * mutex, for tests to query.
 */
#include "test_support/log_capture.h"

namespace tolvaren::testing {

LogCapture::LogCapture() {
  handle_ = telemetry::add_observer([this](telemetry::Level level, std::string_view target, std::string_view text) {
    Record r{level, std::string(target), std::string(text), {}};
    // Cuts at the first "] " only: "[a] b] c\n" gives the message "b] c". Text without that mark
    // is kept whole.
    auto pos = r.text.find("] ");
    r.message = pos == std::string::npos ? r.text : r.text.substr(pos + 2);
    if (!r.message.empty() && r.message.back() == '\n') r.message.pop_back();
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(r));
  });
}

// The observer holds `this`, so it is removed before the members are destroyed.
LogCapture::~LogCapture() { telemetry::remove_observer(handle_); }

std::vector<LogCapture::Record> LogCapture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> LogCapture::messages(const std::string& target) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : records_) {
    if (target.empty() || r.target == target) out.push_back(r.message);
  }
  return out;
}

std::size_t LogCapture::count(const std::string& needle) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& r : records_) {
    // Counts records, not occurrences: a message containing `needle` twice adds one.
    if (r.message.find(needle) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace tolvaren::testing
