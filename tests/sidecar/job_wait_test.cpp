// The one job waiter, on a real `rclone rcd`: how it reads a job's end and
// that the caller's schedule decides every wait.
#include "sidecar/job_wait.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "rclone_fixture.h"

namespace tolvaren::sidecar {
namespace {

using namespace std::chrono_literals;
using testing::write_file;

TEST(IsNotFoundError, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"object not found", true},
      {"API error: Object Not Found", true},
      {"directory DOESN'T EXIST", true},
      {"permission denied", false},
      {"notfound", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_not_found_error(text), expected);
  }
}

class JobWaitTest : public RcloneTest {};

TEST_F(JobWaitTest, OnlyTheJobsOwnErrorSaysNotFound) {
  auto missing = client().start_delete_file(alias_fs(), "never-there.txt");
  ASSERT_TRUE(missing) << missing.error().message();
  const JobEnd gone = await_job(client(), *missing, JobPolling{30s, steady_polls(*missing, 10ms)});
  EXPECT_EQ(gone.kind, JobEnd::Kind::NotFound);
  EXPECT_EQ(gone.text, "object not found");

  // rclone answers a job it does not know with "job not found": that is about
  // the job, not the file, and must not pass for a file already gone.
  const JobEnd unknown = await_job(client(), 999'999, JobPolling{30s, steady_polls(999'999, 10ms)});
  EXPECT_EQ(unknown.kind, JobEnd::Kind::StatusFailed);
  ASSERT_TRUE(unknown.error);
  EXPECT_NE(unknown.text.find("not found"), std::string::npos) << unknown.text;
  EXPECT_EQ(job_outcome(unknown, 999'999, 30s).error().message(), unknown.text);

  // Any other failure of the job is its own, not a missing file.
  write_file(alias_root() / "a.txt", "a");
  write_file(alias_root() / "plain", "not a folder");
  auto blocked = client().copy_file(alias_fs(), "a.txt", alias_fs(), "plain/a.txt");
  ASSERT_TRUE(blocked) << blocked.error().message();
  const JobEnd failed = await_job(client(), *blocked, JobPolling{30s, steady_polls(*blocked, 10ms)});
  EXPECT_EQ(failed.kind, JobEnd::Kind::JobFailed) << failed.text;
  EXPECT_EQ(job_outcome(failed, *blocked, 30s).error().message(), "API error: " + failed.text);
}

// A copy slowed by a bandwidth limit runs past the deadline: every wait is
// the schedule's answer for the number of polls made, through the caller's
// sleep, and the job is stopped with the time-out.
TEST_F(JobWaitTest, TheCallersScheduleAndSleepDecideEveryWait) {
  write_file(local_fs() + "/big.bin", std::string(2 * 1024 * 1024, 'x'));
  ASSERT_TRUE(client().set_bwlimit("256Ki"));
  auto job = client().copy_file(local_fs(), "big.bin", alias_fs(), "big.bin", "slow");
  ASSERT_TRUE(job) << job.error().message();

  std::mutex mutex;
  std::vector<std::uint32_t> asked;              // guarded by mutex
  std::vector<std::chrono::milliseconds> slept;  // guarded by mutex
  int polled = 0;
  JobPolling polling{1s, [&](std::uint32_t polls_done) {
                       std::lock_guard lock(mutex);
                       asked.push_back(polls_done);
                       return std::chrono::milliseconds(10 + polls_done);
                     }};
  polling.sleep = [&](std::chrono::milliseconds wait) {
    {
      std::lock_guard lock(mutex);
      slept.push_back(wait);
    }
    std::this_thread::sleep_for(50ms);
  };
  polling.on_poll = [&] { ++polled; };
  const JobEnd end = await_job(client(), *job, polling);
  EXPECT_EQ(end.kind, JobEnd::Kind::TimedOut);
  EXPECT_EQ(job_outcome(end, *job, 1s).error().message(), fmt::format("API error: Job {} timed out after 1s", *job));

  std::lock_guard lock(mutex);
  ASSERT_GE(asked.size(), 5u);
  ASSERT_EQ(slept.size(), asked.size());
  for (std::size_t i = 0; i < asked.size(); ++i) {
    EXPECT_EQ(asked[i], i);
    EXPECT_EQ(slept[i], std::chrono::milliseconds(10 + i));
  }
  // Every unfinished status was reported, the last one too.
  EXPECT_EQ(static_cast<std::size_t>(polled), asked.size() + 1);
}

// rclone forgets a finished job soon: however long the caller's interval, a
// running job's status is asked for again in time to read its end.
TEST_F(JobWaitTest, NoWaitOutlastsTheLongestPollWait) {
  write_file(local_fs() + "/big.bin", std::string(2 * 1024 * 1024, 'x'));
  ASSERT_TRUE(client().set_bwlimit("256Ki"));
  auto job = client().copy_file(local_fs(), "big.bin", alias_fs(), "big.bin", "slow");
  ASSERT_TRUE(job) << job.error().message();

  std::vector<std::chrono::milliseconds> slept;
  JobPolling polling{1s, steady_polls(*job, std::chrono::minutes(10))};
  polling.sleep = [&](std::chrono::milliseconds wait) {
    slept.push_back(wait);
    std::this_thread::sleep_for(300ms);
  };
  EXPECT_EQ(await_job(client(), *job, polling).kind, JobEnd::Kind::TimedOut);
  ASSERT_FALSE(slept.empty());
  for (std::chrono::milliseconds wait : slept) EXPECT_EQ(wait, kLongestJobPollWait);
  EXPECT_LE(kLongestJobPollWait * 2, kJobExpireDuration) << "a status read late still finds the job";
}

}  // namespace
}  // namespace tolvaren::sidecar
