/*
 * Checks the arithmetic and lookups around remote file transfers: how long to wait before a retry
 * or the next poll of a job, when a job should end, and how hashes and transfer figures are picked
 * out. The polling helpers work in a chain: a job's progress gives its remaining time, and that
 * time can shorten the wait the ramp asks for. The tests pass in fixed times and counts, so none
 * of them has to run a job.
 */
#include "sync_engine/applying/file_ops.h"

#include <gtest/gtest.h>

namespace tolvaren::sync_engine {
namespace {

using std::chrono::milliseconds;

TEST(RetryWait, TwoThenFourSeconds) {
  EXPECT_EQ(retry_wait(1), milliseconds(2000));
  EXPECT_EQ(retry_wait(2), milliseconds(4000));
}

TEST(PollWait, RampsUpToTheSpreadInterval) {
  struct Case {
    std::uint64_t job;
    std::uint32_t polls;
    milliseconds wait;
  };
  // The waits grow by half with each poll and are cut to whole milliseconds: 1.5^10 is 57.67, so
  // 57. They stop at the interval plus 150 ms times the last digit of the job number: 8000 + 7 x
  // 150 = 9050 for job 17, 8000 for job 20. The case of 1000 polls shows that the ceiling holds
  // even where the power is far too large for a 64-bit count.
  const Case cases[] = {
      {17, 0, milliseconds(1)},     {17, 2, milliseconds(2)},     {17, 10, milliseconds(57)},
      {17, 17, milliseconds(985)},  {17, 23, milliseconds(9050)}, {17, 1000, milliseconds(9050)},
      {20, 40, milliseconds(8000)},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.job) + "/" + std::to_string(c.polls));
    EXPECT_EQ(poll_wait(c.job, milliseconds(8000), c.polls), c.wait);
  }
  // An interval of 0 still leaves the ramp in force: 1.5^15 is 437.9, below job 19's ceiling of
  // 1350, and 30 polls reach that ceiling.
  EXPECT_EQ(poll_wait(19, milliseconds(0), 15), milliseconds(437));  // never beyond 0 + 9 x 150
  EXPECT_EQ(poll_wait(19, milliseconds(0), 30), milliseconds(1350));
}

TEST(PollWait, ABatchJobIsPolledCloserAsItRuns) {
  // Every wait is at most an eighth longer than the one before it, so the
  // end of a job is never seen much later than an eighth of its running time.
  std::int64_t waited = 0;
  std::uint32_t polls = 0;
  // The bound of 1000 polls ends the loop even if the waits were 0, and the poll count checked
  // after it would then fail. The longest wait allowed follows the time already waited: 10 ms at
  // the start, 10 + 700 / 7 = 110 ms after 700 ms.
  for (; polls < 1000 && waited < 4000; ++polls) {
    const milliseconds wait = batch_poll_wait(20, milliseconds(8000), polls);
    EXPECT_LE(wait.count(), 10 + waited / 7) << polls;
    waited += wait.count();
  }
  EXPECT_LT(polls, 60u);  // a job of 4 s: a few dozen polls, not one per 10 ms
  EXPECT_EQ(batch_poll_wait(17, milliseconds(8000), 1000), milliseconds(9050));
}

TEST(PollWait, AJobIsPolledAgainAroundItsForeseenEnd) {
  const milliseconds ramped = batch_poll_wait(20, milliseconds(8000), 30);
  // The cases below need a ramped wait well above 40 ms, or they could not show the foreseen end
  // replacing it. With 60 s to go, or no forecast, the ramped wait stands.
  ASSERT_GT(ramped, milliseconds(300));  // a job some seconds in
  EXPECT_EQ(foreseen_poll_wait(ramped, milliseconds(40)), milliseconds(40));
  EXPECT_EQ(foreseen_poll_wait(ramped, milliseconds(0)), kForeseenEndPollWait)
      << "a job past its foreseen end is polled closely, not in a busy loop";
  EXPECT_EQ(foreseen_poll_wait(ramped, milliseconds(60'000)), ramped);
  EXPECT_EQ(foreseen_poll_wait(ramped, std::nullopt), ramped);
}

TEST(PollWait, ABatchJobsEndIsForeseenFromTheSlowerOfItsFilesAndBytes) {
  struct Case {
    const char* name;
    BatchJobProgress progress;
    std::optional<milliseconds> remaining;
  };
  // The time left is elapsed x remaining / done, worked out for files and bytes apart, and the
  // larger one counts. 99 of 100 files give about 10 ms, but 200 of 1000 bytes give 1000 x 800 /
  // 200 = 4000 ms. A total of 0 leaves its side out, and with nothing done there is no rate to
  // forecast from.
  const Case cases[] = {
      {"half of everything in 1 s", {milliseconds(1000), 5000, 10000, 500, 1000}, milliseconds(1000)},
      {"most files but one large file still going", {milliseconds(1000), 99, 100, 200, 1000}, milliseconds(4000)},
      {"most bytes but many small files to go", {milliseconds(1000), 20, 100, 900, 1000}, milliseconds(4000)},
      {"empty files: by files alone", {milliseconds(600), 3, 4, 0, 0}, milliseconds(200)},
      {"everything done", {milliseconds(600), 4, 4, 10, 10}, milliseconds(0)},
      {"nothing done yet", {milliseconds(600), 0, 4, 0, 10}, std::nullopt},
      {"no files", {milliseconds(600), 0, 0, 0, 0}, std::nullopt},
      {"one file's copy: by its bytes", {milliseconds(1000), 0, 0, 250, 1000}, milliseconds(3000)},
      {"one file's copy, nothing sent yet", {milliseconds(600), 0, 0, 0, 1000}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(foreseen_remaining(c.progress), c.remaining);
  }
}

TEST(FindCaseInsensitive, TypedAndLowerCased) {
  EXPECT_EQ(find_case_insensitive({{"SHA1", "ABC"}}, "sha1"), "sha1:abc");
  EXPECT_EQ(find_case_insensitive({{"md5", "x"}}, "sha1"), std::nullopt);
  EXPECT_EQ(find_case_insensitive({}, "md5"), std::nullopt);
}

TEST(ContentDigest, KeepsExactlyTheDigestsOfSixtyFourHexDigits) {
  const std::string digest = "00ff10ab" + std::string(56, '7');
  ASSERT_TRUE(ContentDigest::from_hex(digest));
  EXPECT_EQ(ContentDigest::from_hex(digest)->hex(), digest);
  EXPECT_EQ(ContentDigest::from_hex("00FF10AB" + std::string(56, '7'))->hex(), digest) << "written in lower case";
  // The last text also has 64 characters, so it is refused for its characters and not for its
  // length.
  for (const std::string& refused : {std::string(), std::string(63, 'a'), std::string(65, 'a'), "g" + std::string(63, 'a'),
                                     "md5:" + std::string(60, 'a')}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(ContentDigest::from_hex(refused), std::nullopt);
  }
}

TEST(MatchTransferStat, PicksTheFileByItsSuffixElseTheFirst) {
  std::vector<ProgressReport> reports;
  const BatchProgressCallback record = [&](const ProgressReport& r) { reports.push_back(r); };
  sidecar::RcStats stats;
  stats.bytes = 500;
  stats.speed = 9;
  // The wanted file is listed second, so reporting it proves a match by name and not by position.
  stats.transferring =
      std::vector<sidecar::RcTransfer>{{"other/b.txt", 100, 10, 1.5, 10}, {"dir/a.txt", 200, 50, 2.5, 25}};
  match_transfer_stat("dir/a.txt", record, "to_remote", 1000, stats);
  match_transfer_stat("c.txt", record, "to_local", 1000, stats);
  // Without a list the report falls back to 0 for the file's figures and to the overall speed of
  // 9.
  stats.transferring.reset();
  match_transfer_stat("c.txt", record, "to_local", 1000, stats);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].current_file, "dir/a.txt");
  EXPECT_EQ(reports[0].direction, "to_remote");
  EXPECT_EQ(reports[0].file_bytes, 50u);
  EXPECT_EQ(reports[0].file_size, 200u);
  EXPECT_EQ(reports[0].speed, 2.5);
  EXPECT_EQ(reports[0].bytes_done, 500u);
  EXPECT_EQ(reports[0].batch_bytes, 1000u);
  EXPECT_EQ(reports[1].file_size, 100u);  // no match: the first listed
  EXPECT_EQ(reports[2].file_bytes, 0u);
  EXPECT_EQ(reports[2].file_size, 0u);
  EXPECT_EQ(reports[2].speed, 9);
}

}  // namespace
}  // namespace tolvaren::sync_engine
