// The line reader over a real pipe: lines as they come, a deadline that holds
// however quiet the writer is, and the end after a last unterminated line.
#include "platform_base/pipe_lines.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace tolvaren::platform {
namespace {

using namespace std::chrono_literals;
using Status = PipeLineReader::Status;

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end = UniqueFd(fds[0]);
    write_end = UniqueFd(fds[1]);
  }
  void write(std::string_view text) const {
    ASSERT_EQ(::write(write_end.get(), text.data(), text.size()), ssize_t(text.size()));
  }
  UniqueFd read_end, write_end;
};

TEST(PipeLineReader, HandsOutLinesThenTheLastUnterminatedOneThenTheEnd) {
  Pipe pipe;
  pipe.write("first\r\n\nsecond half");
  pipe.write(" and more\nlast");
  pipe.write_end.reset();
  PipeLineReader reader(std::move(pipe.read_end));
  std::vector<std::string> lines;
  for (;;) {
    auto next = reader.next();
    ASSERT_TRUE(next) << next.error();
    if (next->status == Status::End) break;
    ASSERT_EQ(next->status, Status::Line);
    lines.push_back(next->line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"first\r", "", "second half and more", "last"}));
}

TEST(PipeLineReader, ADeadlineEndsTheWaitForAWholeLine) {
  Pipe pipe;
  pipe.write("no line end yet");
  PipeLineReader reader(std::move(pipe.read_end));
  const auto start = PipeLineReader::Clock::now();
  auto next = reader.next(start + 200ms);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, Status::TimedOut);
  EXPECT_GE(PipeLineReader::Clock::now() - start, 200ms);
  // What was read is kept for the next call.
  pipe.write(" - now\n");
  next = reader.next(PipeLineReader::Clock::now() + 5s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->line, "no line end yet - now");
}

}  // namespace
}  // namespace tolvaren::platform
