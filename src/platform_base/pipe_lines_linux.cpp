/*
 * Splits a pipe's bytes into lines, keeping what follows a line end in pending_ for later calls.
 * Each call first serves buffered data, then polls for the time left and reads once per round.
 */
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform_base/pipe_lines.h"

namespace tolvaren::platform {

namespace {

constexpr std::size_t kReadBuffer = 8192;

int poll_timeout_ms(PipeLineReader::Clock::time_point deadline) {
  if (deadline == PipeLineReader::Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - PipeLineReader::Clock::now());
  // Rounding up keeps a last fraction of a millisecond from counting as expired. Longer waits are
  // cut to 60 seconds: with 90 left, poll runs for 60, then the loop asks again for 30.
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
}

}  // namespace

Result<PipeLineReader::Next, std::string> PipeLineReader::next(Clock::time_point deadline) {
  for (;;) {
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return Next{Status::Line, std::move(line)};
    }
    // After "abc" without a line end, this call returns "abc" and the following one End.
    if (ended_) {
      if (pending_.empty()) return Next{Status::End, {}};
      return Next{Status::Line, std::exchange(pending_, {})};
    }
    const int wait = poll_timeout_ms(deadline);
    // Bytes of an unfinished line stay in pending_, so a later call can complete it.
    if (wait == 0) return Next{Status::TimedOut, {}};
    pollfd watched{.fd = fd_.get(), .events = POLLIN, .revents = 0};
    const int ready = ::poll(&watched, 1, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(std::string(std::strerror(errno)));
    }
    if (ready == 0) continue;  // the loop checks the deadline again
    char buffer[kReadBuffer];
    const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(std::string(std::strerror(errno)));
    }
    if (got == 0) {
      ended_ = true;
      continue;
    }
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace tolvaren::platform
