// Applying batches inserted by hand, against a real rclone: the delete pass,
// the copy pass, versions, the guard and pause checks, the baseline and the
// entries a run writes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "common/time.h"
#include "common/uuid.h"
#include "db/activity_log.h"
#include "db/file_metadata.h"
#include "db/settings.h"
#include "db/statement_trace.h"
#include "db/sync_operations.h"
#include "platform/free_space.h"
#include "safety/trash.h"
#include "safety/undo.h"
#include "sidecar/rc_client.h"
#include "sync_engine/applying/apply.h"
#include "sync_engine/applying/file_ops.h"
#include "sync_engine/planning/hasher.h"
#include "test_support/db_fixture.h"
#include "test_support/log_capture.h"
#include "test_support/sync_fixture.h"
#include "test_support/temp_dir.h"

namespace tolvaren::sync_engine {
namespace {

namespace fs = std::filesystem;
using app_events::TrayStatus;
using std::chrono::milliseconds;
using testing::read_file;
using testing::write_file;

// A job id rclone never issued, and rclone's answer for such a job, as after
// a restart.
const sidecar::HttpReply kUnknownJob{200, R"({"jobid":987654})", std::nullopt};
const sidecar::HttpReply& kJobNotFound = testing::kJobNotFoundReply;

class ApplyBatch : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(testing::SyncFixtureOptions options) {
    options.remote_folder = "cloud";
    options.free_space = [this](const fs::path& path) { return free_space_(path); };
    // Retries are counted, not waited for; a test that shows the real schedule
    // puts the real waits back.
    options.waits = ApplyWaits{[](milliseconds) {},
                               [this](milliseconds wait) {
                                 std::lock_guard lock(waits_mutex_);
                                 retry_waits_.push_back(wait);
                               }};
    f_ = std::make_unique<testing::SyncFixture>(std::move(options));
    local_ = f_->local_root();
    trash_ = f_->orchestrator().trash_root();
    set("performanceProfile", "Custom");
    set("batterySaverEnabled", "false");
    set("jobPollIntervalMs", "20");
  }

  void update_pair(const std::function<void(db::SyncPairUpdate&)>& change) {
    db::SyncPairUpdate update;
    change(update);
    f_->update_pair(update);
  }

  void set(const std::string& key, const std::string& value) { f_->set_setting(key, value); }
  fs::path remote_root() const { return f_->remote_root(); }

  db::SyncOperation op(std::string type, std::string direction, std::string source, std::string target,
                       std::int64_t size = 0) {
    db::SyncOperation o = testing::sample_operation(batch_, f_->pair_id(), std::move(type), std::move(direction),
                                                    std::move(source), std::move(target));
    o.file_size = size;
    return o;
  }

  // An upload of the local file at `rel`, planned with the size it has now.
  db::SyncOperation upload_of(const std::string& rel) {
    return op("create", "to_remote", rel, rel, static_cast<std::int64_t>(read_file(local_ / rel).size()));
  }

  // Uploads enough for the listing after the job to come in two parts.
  // Uploads of `count` new local files `folder`/f<i>.txt, "`content` <i>" each.
  std::vector<db::SyncOperation> uploads_in(const std::string& folder, int count, const std::string& content) {
    std::vector<db::SyncOperation> ops;
    for (int i = 0; i < count; ++i) {
      const std::string rel = folder + "/f" + std::to_string(i) + ".txt";
      write_file(local_ / rel, content + " " + std::to_string(i));
      ops.push_back(upload_of(rel));
    }
    return ops;
  }

  std::vector<db::SyncOperation> two_parts_of_uploads() { return uploads_in("parts", 1200, "part content"); }

  // The batch as a caller without a plan applies it: by its rows alone, the
  // pair's paths resolved again.
  SyncResult<void> run(const std::vector<db::SyncOperation>& ops) {
    EXPECT_TRUE(db::insert_sync_operations(f_->db(), ops));
    return execute_batch(f_->orchestrator(), std::nullopt, batch_, ops, f_->pair_id(), nullptr);
  }

  // The remote-control methods called since the call log held `before`.
  std::vector<std::string> calls_since(std::size_t before) const {
    const std::vector<std::string> all = f_->faults().calls();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }

  std::map<std::string, db::SyncOperation> stored() {
    std::map<std::string, db::SyncOperation> out;
    for (auto& o : f_->batch(batch_)) out[o.id] = o;
    return out;
  }

  // The run's entries, oldest first.
  std::vector<db::ActivityEvent> entries() {
    auto events = db::query_activity_events(f_->db(), {});
    std::vector<db::ActivityEvent> out(events->rbegin(), events->rend());
    return out;
  }
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    for (const auto& e : entries()) out.push_back(e.title);
    return out;
  }

  std::unique_ptr<testing::SyncFixture> f_;
  fs::path local_;
  fs::path trash_;
  // What the trash hears about its volume; a test may fake a full disk.
  platform::FreeSpaceProbe free_space_ = platform::free_space_for_path;
  std::string batch_ = new_uuid_v4();
  std::mutex waits_mutex_;
  std::vector<milliseconds> retry_waits_;  // guarded by waits_mutex_
  testing::LogCapture log_;
};

TEST_F(ApplyBatch, AnEmptyBatchSucceedsWithAZeroSummary) {
  ASSERT_TRUE(run({}));
  const auto e = entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].title, "Sync Started");
  EXPECT_EQ(e[0].detail, "Syncing 0 files...");
  EXPECT_EQ(e[1].title, "Sync Applied: 0 change(s)");
  EXPECT_EQ(e[1].detail,
            "Local side: +0 created, ~0 updated, -0 deleted, r0 renamed\n"
            "Remote side: +0 created, ~0 updated, -0 deleted, r0 renamed\n"
            "Transferred bytes: 0");
  EXPECT_EQ(e[1].related_batch_id, batch_);
  EXPECT_EQ(e[1].account_id, f_->account().id);
}

TEST_F(ApplyBatch, CopiesBothWaysWriteTheBaselineAndTheSummary) {
  write_file(local_ / "up" / "a.txt", "local-a");
  write_file(remote_root() / "down" / "b.txt", "remote-bb");
  const auto up = op("create", "to_remote", "up/a.txt", "up/a.txt", 7);
  const auto down = op("create", "to_local", "down/b.txt", "down/b.txt", 9);
  ASSERT_TRUE(run({up, down}));

  EXPECT_EQ(read_file(remote_root() / "up" / "a.txt"), "local-a");
  EXPECT_EQ(read_file(local_ / "down" / "b.txt"), "remote-bb");
  auto rows = stored();
  EXPECT_EQ(rows[up.id].status, "completed");
  EXPECT_EQ(rows[down.id].status, "completed");

  auto baseline = db::list_file_metadata(f_->db(), f_->pair_id());
  ASSERT_TRUE(baseline);
  ASSERT_EQ(baseline->size(), 2u);
  EXPECT_EQ((*baseline)[0].relative_path, "down/b.txt");
  EXPECT_EQ((*baseline)[0].local_hash, blake3_hex("remote-bb"));
  EXPECT_EQ((*baseline)[0].local_size, 9);
  EXPECT_EQ((*baseline)[0].remote_size, 9);
  ASSERT_TRUE((*baseline)[0].remote_hash);
  EXPECT_NE((*baseline)[0].remote_hash->find(':'), std::string::npos);

  const auto e = entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].detail, "Syncing 2 files...");
  EXPECT_EQ(e[1].title, "Sync Applied: 2 change(s)");
  EXPECT_EQ(e[1].detail,
            "Local side: +1 created, ~0 updated, -0 deleted, r0 renamed\n"
            "Remote side: +1 created, ~0 updated, -0 deleted, r0 renamed\n"
            "Transferred bytes: 16\n"
            "Examples: Local <- Remote: create down/b.txt\n"
            "Examples: Remote <- Local: create up/a.txt");
}

TEST_F(ApplyBatch, LocalDeletesGoToTheDatedTrashAndRemoteDeletesThroughRclone) {
  write_file(local_ / "x" / "same.txt", "one");
  write_file(local_ / "y" / "same.txt", "two");
  write_file(remote_root() / "r.txt", "remote");
  const auto d1 = op("delete", "to_local", "x/same.txt", "x/same.txt");
  const auto d2 = op("delete", "to_local", "y/same.txt", "y/same.txt");
  const auto d3 = op("delete", "to_remote", "r.txt", "r.txt");
  const auto gone = op("delete", "to_local", "never-there.txt", "never-there.txt");
  ASSERT_TRUE(run({d1, d2, d3, gone}));

  EXPECT_FALSE(fs::exists(local_ / "x" / "same.txt"));
  EXPECT_FALSE(fs::exists(remote_root() / "r.txt"));
  auto rows = stored();
  for (const auto& [id, row] : rows) EXPECT_EQ(row.status, "completed") << row.target_path;
  ASSERT_TRUE(rows[d1.id].trash_path && rows[d2.id].trash_path);
  const fs::path first(*rows[d1.id].trash_path);
  const fs::path second(*rows[d2.id].trash_path);
  EXPECT_EQ(first.filename(), "same.txt");
  EXPECT_TRUE(std::regex_match(second.filename().string(), std::regex("same-[0-9a-f]{8}\\.txt")));
  EXPECT_EQ(first.parent_path(), second.parent_path());
  EXPECT_TRUE(std::regex_match(first.parent_path().filename().string(), std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}")));
  EXPECT_EQ(read_file(first), "one");
  EXPECT_EQ(read_file(second), "two");
  EXPECT_EQ(rows[d3.id].trash_path, std::nullopt);
  EXPECT_EQ(rows[gone.id].trash_path, std::nullopt);
}

TEST_F(ApplyBatch, WithTheTrashOffALocalDeleteRemovesTheFile) {
  set("safetyTrashEnabled", "no");
  write_file(local_ / "a.txt", "x");
  const auto d = op("delete", "to_local", "a.txt", "a.txt");
  ASSERT_TRUE(run({d}));
  EXPECT_FALSE(fs::exists(local_ / "a.txt"));
  EXPECT_FALSE(fs::exists(trash_));
  EXPECT_EQ(stored()[d.id].trash_path, std::nullopt);
}

TEST_F(ApplyBatch, ADownloadOverALocalFileKeepsVersionsUpToTheLimit) {
  update_pair([](db::SyncPairUpdate& u) {
    u.versioning_enabled = true;
    u.versioning_max_versions = 2;
  });
  const fs::path versions = trash_ / safety::kVersionsFolder / f_->pair_id() / "docs";
  fs::create_directories(versions);
  write_file(versions / "r.txt.20200101000000", "oldest");
  write_file(versions / "r.txt.20200102000000", "older");
  write_file(local_ / "docs" / "r.txt", "before");
  write_file(remote_root() / "docs" / "r.txt", "after!");
  const auto update = op("update", "to_local", "docs/r.txt", "docs/r.txt", 6);
  ASSERT_TRUE(run({update}));

  EXPECT_EQ(read_file(local_ / "docs" / "r.txt"), "after!");
  const auto row = stored()[update.id];
  ASSERT_TRUE(row.trash_path);
  const fs::path version(*row.trash_path);
  EXPECT_EQ(version.parent_path(), versions);
  EXPECT_TRUE(std::regex_match(version.filename().string(), std::regex("r\\.txt\\.[0-9]{14}")));
  EXPECT_EQ(read_file(version), "before");
  EXPECT_FALSE(fs::exists(versions / "r.txt.20200101000000"));
  EXPECT_TRUE(fs::exists(versions / "r.txt.20200102000000"));

  // Undo brings the version back and trashes the download.
  auto undone = safety::undo_batch(f_->db(), trash_, platform::free_space_for_path, batch_, nullptr);
  ASSERT_TRUE(undone);
  EXPECT_EQ(*undone, (safety::UndoResult{batch_, 1, 0, {}}));
  EXPECT_EQ(read_file(local_ / "docs" / "r.txt"), "before");
}

TEST_F(ApplyBatch, NoSpaceForAVersionFailsTheDownloadAndNotifies) {
  update_pair([](db::SyncPairUpdate& u) { u.versioning_enabled = true; });
  free_space_ = [](const fs::path&) { return std::optional<std::uint64_t>(1024); };
  write_file(local_ / "r.txt", "before");
  write_file(remote_root() / "r.txt", "after");
  const auto update = op("update", "to_local", "r.txt", "r.txt", 5);
  auto result = run({update});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "1 operation(s) failed: r.txt: Versioning failed: insufficient storage");
  EXPECT_EQ(read_file(local_ / "r.txt"), "before");
  const auto row = stored()[update.id];
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.error_message, "Config error: Versioning failed: insufficient storage");
  ASSERT_EQ(f_->app().notifications().size(), 1u);
  EXPECT_EQ(f_->app().notifications()[0].title, "Tolvaren: Insufficient Storage");
  EXPECT_EQ(f_->app().notifications()[0].body,
            "Could not version 'r.txt' because there is not enough free space on the drive.");
  EXPECT_EQ(titles(), (std::vector<std::string>{"Sync Started", "Sync Failed"}));
}

TEST_F(ApplyBatch, NoSpaceForTheTrashFailsTheDeleteAndKeepsTheFile) {
  free_space_ = [](const fs::path&) { return std::optional<std::uint64_t>(100); };
  write_file(local_ / "keep.txt", "x");
  const auto d = op("delete", "to_local", "keep.txt", "keep.txt");
  auto result = run({d});
  ASSERT_FALSE(result);
  EXPECT_TRUE(fs::exists(local_ / "keep.txt"));
  const std::string message = "Insufficient storage space for trash backup (needed: 524288001, available: 100)";
  EXPECT_EQ(stored()[d.id].error_message, message);
  EXPECT_EQ(result.error().message(), "1 operation(s) failed: keep.txt (delete to_local): " + message);
  ASSERT_EQ(f_->app().notifications().size(), 1u);
  EXPECT_EQ(f_->app().notifications()[0].body,
            "Could not delete 'keep.txt' because there is not enough free space on the drive for the safety trash "
            "backup.");
}

TEST_F(ApplyBatch, RenamesHappenOnTheSideTheyAreFor) {
  write_file(remote_root() / "old-remote.txt", "r");
  write_file(local_ / "old-local.txt", "l");
  write_file(local_ / "new-remote.txt", "r");  // the local side already renamed
  write_file(remote_root() / "new-local.txt", "l");
  const auto to_remote = op("rename", "to_remote", "old-remote.txt", "new-remote.txt", 1);
  const auto to_local = op("rename", "to_local", "old-local.txt", "sub/new-local.txt", 1);
  ASSERT_TRUE(run({to_remote, to_local}));
  EXPECT_FALSE(fs::exists(remote_root() / "old-remote.txt"));
  EXPECT_EQ(read_file(remote_root() / "new-remote.txt"), "r");
  EXPECT_FALSE(fs::exists(local_ / "old-local.txt"));
  EXPECT_EQ(read_file(local_ / "sub" / "new-local.txt"), "l");
}

TEST_F(ApplyBatch, TheDeletionGuardIsCheckedAgain) {
  update_pair([](db::SyncPairUpdate& u) { u.max_deletion_guard = 1; });
  write_file(local_ / "a.txt", "a");
  write_file(local_ / "b.txt", "b");
  const auto a = op("delete", "to_local", "a.txt", "a.txt");
  const auto b = op("delete", "to_local", "b.txt", "b.txt");
  auto result = run({a, b});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), SyncError::config("Deletion guard: 2 deletions exceeds threshold of 1"));
  const auto e = entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].title, "Sync Blocked");
  EXPECT_EQ(e[0].level, "error");
  EXPECT_EQ(e[0].detail, "Deletion guard: 2 deletions exceeds threshold of 1");
  for (const auto& [id, row] : stored()) EXPECT_EQ(row.status, "planned");
  EXPECT_TRUE(fs::exists(local_ / "a.txt"));
}

TEST_F(ApplyBatch, APauseBeforeTheCopyPassLeavesTheCopiesPlanned) {
  f_->orchestrator().set_paused(true);
  write_file(local_ / "a.txt", "a");
  const auto up = op("create", "to_remote", "a.txt", "a.txt", 1);
  auto result = run({up});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), SyncError::paused());
  EXPECT_EQ(stored()[up.id].status, "planned");
  EXPECT_EQ(titles(), std::vector<std::string>{"Sync Started"});
  EXPECT_TRUE(log_.contains("Sync paused during copy pass"));
  EXPECT_FALSE(fs::exists(remote_root() / "a.txt"));
}

TEST_F(ApplyBatch, PathsFromOutsideThePairFolderAreRefused) {
  write_file(f_->work_dir() / "outside.txt", "precious");
  write_file(remote_root() / "payload.txt", "evil");
  fs::create_directory_symlink(f_->work_dir(), local_ / "escape");
  const auto down = op("create", "to_local", "payload.txt", "../outside.txt", 4);
  const auto via_link = op("create", "to_local", "payload.txt", "escape/outside.txt", 4);
  const auto up = op("create", "to_remote", "../outside.txt", "stolen.txt", 8);
  const auto del = op("delete", "to_local", "escape/outside.txt", "escape/outside.txt");
  auto result = run({down, via_link, up, del});
  ASSERT_FALSE(result);
  EXPECT_EQ(read_file(f_->work_dir() / "outside.txt"), "precious");
  EXPECT_FALSE(fs::exists(remote_root() / "stolen.txt"));
  auto rows = stored();
  EXPECT_EQ(rows[down.id].error_message, "Config error: Refusing path outside the sync folder: ../outside.txt");
  EXPECT_EQ(rows[via_link.id].error_message, "Config error: Refusing path outside the sync folder: escape/outside.txt");
  EXPECT_EQ(rows[up.id].status, "failed");
  EXPECT_EQ(rows[del.id].error_message, "Refusing path outside the sync folder: escape/outside.txt");
  EXPECT_TRUE(result.error().detail().starts_with("4 operation(s) failed: "));
}

TEST_F(ApplyBatch, AMoveWhoseJobVanishedIsCheckedBeforeItCounts) {
  // The first submission reaches no job: rclone answers "job not found",
  // which must not pass for "the source is gone".
  f_->faults().answer_next_call("operations/movefile", kUnknownJob);
  write_file(remote_root() / "a.txt", "a");
  write_file(local_ / "b.txt", "a");
  const auto lost = op("rename", "to_remote", "a.txt", "b.txt", 1);
  ASSERT_TRUE(run({lost}));
  EXPECT_FALSE(fs::exists(remote_root() / "a.txt"));
  EXPECT_EQ(read_file(remote_root() / "b.txt"), "a");
  EXPECT_EQ(log_.count("Move retry 1/3 for cloud/a.txt -> cloud/b.txt: rclone error: API error: HTTP 500"), 1u);

  // A job that did its work but is unknown by the time it is asked about
  // counts once a stat shows the move done.
  batch_ = new_uuid_v4();
  f_->faults().replace_next_reply("job/status", testing::reports_finished_job, kJobNotFound);
  write_file(remote_root() / "c.txt", "c");
  write_file(local_ / "d.txt", "c");
  ASSERT_TRUE(run({op("rename", "to_remote", "c.txt", "d.txt", 1)}));
  EXPECT_EQ(read_file(remote_root() / "d.txt"), "c");
  EXPECT_EQ(log_.count("Move retry"), 1u);
  EXPECT_TRUE(log_.contains("lost, but the file was moved: cloud/c.txt -> cloud/d.txt"));
}

// A copy job whose start's reply was lost still runs inside rclone; it is
// stopped before the retry writes the same partial file, so that it cannot
// leave a stale partial file behind or write under the retry.
TEST_F(ApplyBatch, ACopyJobWhoseReplyWasLostIsStoppedBeforeTheRetry) {
  write_file(remote_root() / "down.bin", std::string(64 * 1024, 'd'));
  f_->faults().fail_nth_call(1, testing::CallFault::kReplyLost, "operations/copyfile");
  const std::size_t calls_before = f_->faults().call_count();
  ASSERT_TRUE(run({op("create", "to_local", "down.bin", "down.bin", 64 * 1024)}));
  const std::vector<std::string> calls = calls_since(calls_before);

  const auto first_copy = std::find(calls.begin(), calls.end(), "operations/copyfile");
  ASSERT_NE(first_copy, calls.end());
  const auto retry = std::find(first_copy + 1, calls.end(), "operations/copyfile");
  ASSERT_NE(retry, calls.end());
  EXPECT_NE(std::find(first_copy + 1, retry, "job/stopgroup"), retry) << "the lost job was not stopped";
  EXPECT_EQ(read_file(local_ / "down.bin"), std::string(64 * 1024, 'd'));
  EXPECT_FALSE(fs::exists(local_ / ".down.bin.tolvaren-partial"));
}

// A loopback port that takes connections and says nothing, closing each
// after `hold`: an sftp source whose copy job waits on it, without a transfer
// to show, until then.
class SilentServer {
 public:
  explicit SilentServer(milliseconds hold) : hold_(hold) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    accepting_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) break;
        closing_.emplace_back([connection, hold = hold_](std::stop_token stopped) {
          std::mutex mutex;
          std::condition_variable_any wake;
          std::unique_lock lock(mutex);
          wake.wait_for(lock, stopped, hold, [] { return false; });
          ::close(connection);
        });
      }
    });
  }
  ~SilentServer() {
    accepting_.request_stop();
    ::shutdown(listener_, SHUT_RDWR);
    accepting_.join();
    closing_.clear();
    ::close(listener_);
  }

  // An on-the-fly sftp remote onto this port.
  std::string remote(const sidecar::RcClient& rc) const {
    auto obscured = rc.call<Json>("core/obscure", Json{{"clear", "secret"}});
    EXPECT_TRUE(obscured);
    return fmt::format(":sftp,host=127.0.0.1,port={},user=tolvaren,pass={}:", port_,
                       obscured ? (*obscured)["obscured"].get<std::string>() : std::string());
  }

 private:
  milliseconds hold_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<std::jthread> closing_;
  std::jthread accepting_;
};

// One dial, so that the job ends when the silent server hangs up.
const Json kOneDial{{"LowLevelRetries", 1}};

// rclone stops a job only where it next looks at its context: a job still
// waiting on its source shows no transfer, yet may write the destination
// once it gets going, and is waited for until it has ended.
TEST_F(ApplyBatch, ALostJobIsWaitedForUntilItHasEnded) {
  SilentServer server(milliseconds(1500));
  const std::string group = "lost/" + new_uuid_v4();
  const TimePoint before = now();
  auto job = f_->rc().copy_file(server.remote(f_->rc()), "f.bin", local_.string(), "f.bin", group, kOneDial);
  ASSERT_TRUE(job) << job.error().message();

  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(stop_lost_jobs(f_->rc(), group, before));
  auto status = f_->rc().job_status(*job);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->finished) << "returned after " << (std::chrono::steady_clock::now() - started).count() << " ns";
}

// A lost job that does not end keeps the destination: no second attempt
// writes beside it, and the operation fails with its own text.
TEST_F(ApplyBatch, ACopyWhoseLostJobDoesNotEndFailsWithoutAnotherAttempt) {
  SilentServer server(milliseconds(60'000));
  f_->faults().fail_nth_call(1, testing::CallFault::kReplyLost, "operations/copyfile");
  const std::size_t calls_before = f_->faults().call_count();
  auto copied = copy_file_with_retry(f_->rc(), server.remote(f_->rc()), "f.bin", local_.string(), ".f.bin.partial",
                                     "lost/" + new_uuid_v4(), "f.bin", "to_local", nullptr, 0, kOneDial,
                                     milliseconds(20), ApplyWaits{[](milliseconds) {}, [](milliseconds) {}});
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().detail(), "Copy failed after its lost rclone job did not stop: f.bin");
  const std::vector<std::string> calls = calls_since(calls_before);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "operations/copyfile"), 1);
}

// A large file's copy is polled again around the end its pace foresees,
// instead of only as the polls' growing waits come round.
TEST_F(ApplyBatch, ALargeCopyIsPolledAgainAroundItsForeseenEnd) {
  ASSERT_TRUE(f_->rc().call_void("core/bwlimit", Json{{"rate", "1M"}}));
  write_file(local_ / "large.bin", std::string(1536 * 1024, 'x'));
  std::vector<milliseconds> waits;
  auto copied = copy_file_with_retry(
      f_->rc(), local_.string(), "large.bin", f_->remote_fs(), "cloud/large.bin", "large/" + new_uuid_v4(),
      "large.bin", "to_remote", nullptr, 0, Json::object(), milliseconds(8000),
      ApplyWaits{[&](milliseconds wait) {
                   waits.push_back(wait);
                   std::this_thread::sleep_for(wait);
                 },
                 [](milliseconds) {}});
  ASSERT_TRUE(f_->rc().call_void("core/bwlimit", Json{{"rate", "off"}}));
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(read_file(remote_root() / "large.bin").size(), 1536u * 1024);
  // Below the spread interval, every wait of the plain schedule is the ramp's.
  std::size_t shortened = 0;
  for (std::uint32_t i = 0; i < waits.size(); ++i) shortened += waits[i] < poll_wait(0, milliseconds(8000), i) ? 1 : 0;
  EXPECT_GE(shortened, 1u) << waits.size() << " polls";
}

TEST_F(ApplyBatch, ADeleteWhoseJobVanishedIsTriedAgain) {
  f_->faults().answer_next_call("operations/deletefile", kUnknownJob);
  write_file(remote_root() / "r.txt", "r");
  const auto d = op("delete", "to_remote", "r.txt", "r.txt");
  ASSERT_TRUE(run({d}));
  EXPECT_FALSE(fs::exists(remote_root() / "r.txt"));
  EXPECT_EQ(log_.count("Delete retry 1/3 for cloud/r.txt: API error: HTTP 500"), 1u);
  std::lock_guard lock(waits_mutex_);
  EXPECT_EQ(retry_waits_, std::vector<milliseconds>{milliseconds(2000)});
}

TEST_F(ApplyBatch, OneFailedCopyAmongOthersFailsTheRunButKeepsTheRest) {
  write_file(local_ / "ok1.txt", "1");
  write_file(local_ / "ok2.txt", "2");
  const auto ok1 = op("create", "to_remote", "ok1.txt", "ok1.txt", 1);
  const auto missing = op("create", "to_local", "missing.txt", "missing.txt", 1);
  const auto ok2 = op("create", "to_remote", "ok2.txt", "ok2.txt", 1);
  auto result = run({ok1, missing, ok2});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), SyncError::Kind::Operations);
  EXPECT_TRUE(
      result.error().detail().starts_with("1 operation(s) failed: missing.txt: rclone error: Copy failed "
                                          "after 3 retries: rclone error: "))
      << result.error().detail();
  auto rows = stored();
  EXPECT_EQ(rows[ok1.id].status, "completed");
  EXPECT_EQ(rows[ok2.id].status, "completed");
  EXPECT_EQ(rows[missing.id].status, "failed");
  EXPECT_EQ(db::list_file_metadata(f_->db(), f_->pair_id())->size(), 2u);
  EXPECT_EQ(titles(), (std::vector<std::string>{"Sync Started", "Sync Failed"}));
  std::lock_guard lock(waits_mutex_);
  EXPECT_EQ(retry_waits_, (std::vector<milliseconds>{milliseconds(2000), milliseconds(4000)}));
}

std::size_t count_calls(const std::vector<std::string>& calls, const std::string& method) {
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), method));
}

// Many uploads go to rclone as one job; what did not arrive is retried one by
// one with the usual texts, and only what arrived enters the baseline.
// The batch job's baseline records each remote file's digest of the agreed
// type, read from what was sent: it must be the digest rclone itself gives
// the remote file, or the next plan would take every file for changed.
TEST_F(ApplyBatch, AnUploadBatchRecordsTheRemoteDigestsRcloneGives) {
  std::vector<db::SyncOperation> ops;
  for (int i = 0; i < 10; ++i) {
    const std::string rel = "digests/f" + std::to_string(i) + ".bin";
    std::string content(100 + 997 * i, '\0');
    for (std::size_t b = 0; b < content.size(); ++b) content[b] = static_cast<char>((b * 31 + i) % 256);
    write_file(local_ / rel, content);
    ops.push_back(op("create", "to_remote", rel, rel, static_cast<std::int64_t>(content.size())));
  }
  ASSERT_TRUE(run(ops));
  auto baseline = db::list_file_metadata(f_->db(), f_->pair_id());
  ASSERT_TRUE(baseline);
  ASSERT_EQ(baseline->size(), ops.size());
  for (const db::FileMetadata& row : *baseline) {
    SCOPED_TRACE(row.relative_path);
    ASSERT_TRUE(row.remote_hash);
    const std::string type = row.remote_hash->substr(0, row.remote_hash->find(':'));
    auto item = f_->rc().stat_with_hash(f_->remote_fs(), "cloud/" + row.relative_path);
    ASSERT_TRUE(item && *item);
    EXPECT_EQ(*row.remote_hash, find_case_insensitive((*item)->hashes, type));
  }
}

TEST_F(ApplyBatch, AnUploadBatchFailsExactlyTheFilesThatDidNotArrive) {
  std::vector<db::SyncOperation> ops;
  for (int i = 0; i < 12; ++i) {
    const std::string rel = "many/f" + std::to_string(i) + ".txt";
    write_file(local_ / rel, "content " + std::to_string(i));
    ops.push_back(op("create", "to_remote", rel, rel, 9));
  }
  // Names a list of files must carry exactly.
  for (const std::string rel : {"#hash.txt", " blank.txt", ";semi.txt"}) {
    write_file(local_ / rel, "odd name");
    ops.push_back(op("create", "to_remote", rel, rel, 8));
  }
  // Removed from the source after the plan.
  const auto removed = op("create", "to_remote", "many/removed.txt", "many/removed.txt", 4);
  // A folder on the remote where the file must go: rclone fails that one file.
  write_file(local_ / "blocked.txt", "blocked");
  write_file(remote_root() / "blocked.txt" / "inside.txt", "in the way");
  const auto blocked = op("create", "to_remote", "blocked.txt", "blocked.txt", 7);
  ops.push_back(removed);
  ops.push_back(blocked);

  const std::size_t calls_before = f_->faults().call_count();
  auto result = run(ops);
  ASSERT_FALSE(result);
  const std::vector<std::string> calls = calls_since(calls_before);

  auto rows = stored();
  for (std::size_t i = 0; i + 2 < ops.size(); ++i) {
    EXPECT_EQ(rows[ops[i].id].status, "completed") << ops[i].target_path;
    EXPECT_EQ(read_file(remote_root() / ops[i].target_path), read_file(local_ / ops[i].target_path));
  }
  EXPECT_EQ(rows[removed.id].status, "failed");
  EXPECT_TRUE(rows[removed.id].error_message->starts_with("Config error: Upload source not found: "))
      << *rows[removed.id].error_message;
  EXPECT_EQ(rows[blocked.id].status, "failed");
  EXPECT_TRUE(rows[blocked.id].error_message->starts_with("rclone error: Copy failed after 3 retries: "))
      << *rows[blocked.id].error_message;
  EXPECT_TRUE(result.error().detail().starts_with("2 operation(s) failed: ")) << result.error().detail();

  // One job for the batch, and the one-file path only for the file that did
  // not arrive (the missing source fails before any job).
  EXPECT_EQ(count_calls(calls, "sync/copy"), 1u);
  EXPECT_EQ(count_calls(calls, "operations/copyfile"), 3u);
  // The one stat resolves the pair's folder; no file is stat'ed.
  EXPECT_EQ(count_calls(calls, "operations/stat"), 1u);
  {
    std::lock_guard lock(waits_mutex_);
    EXPECT_EQ(retry_waits_, (std::vector<milliseconds>{milliseconds(2000), milliseconds(4000)}));
  }

  auto baseline = db::list_file_metadata(f_->db(), f_->pair_id());
  ASSERT_TRUE(baseline);
  ASSERT_EQ(baseline->size(), ops.size() - 2);
  for (const db::FileMetadata& row : *baseline) {
    EXPECT_NE(row.relative_path, "blocked.txt");
    EXPECT_EQ(row.remote_size, row.local_size) << row.relative_path;
    EXPECT_TRUE(row.remote_hash && row.local_hash) << row.relative_path;
  }
  // The list files handed to rclone are gone.
  for (const auto& entry : fs::directory_iterator(f_->db().sync_state_db_path().parent_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("transfer-list-")) << entry.path();
  }
}

TEST_F(ApplyBatch, AListingAfterTheJobThatBreaksOffCopiesOnlyTheUnsettledFilesOneByOne) {
  // The second part's request fails.
  auto ops = two_parts_of_uploads();
  // The listing before the job, the first part after it, then the second.
  f_->faults().fail_nth_call(3, testing::CallFault::kRefused, "operations/list");
  const std::size_t calls_before = f_->faults().call_count();
  ASSERT_TRUE(run(ops));
  EXPECT_TRUE(f_->faults().faults_used());
  const std::vector<std::string> calls = calls_since(calls_before);

  EXPECT_EQ(count_calls(calls, "sync/copy"), 1u);
  EXPECT_EQ(count_calls(calls, "operations/copyfile"), 200u) << "only the part not listed goes one by one";
  auto rows = stored();
  for (const auto& o : ops) {
    ASSERT_EQ(rows[o.id].status, "completed") << o.target_path;
    ASSERT_EQ(read_file(remote_root() / o.target_path), read_file(local_ / o.target_path));
  }
  auto baseline = db::list_file_metadata(f_->db(), f_->pair_id());
  ASSERT_TRUE(baseline);
  EXPECT_EQ(baseline->size(), ops.size());
}

// What arrived is listed in parts of 1,000 files beside the settling, never
// more than one part ahead of it (a listed file's record is held until its
// baseline is written). Here the settling is held up: the database is kept
// busy from the reply to the first part's listing on, for longer than rclone
// takes to list the other parts. The third part is still listed only once the
// first is completed, and every part is settled.
TEST_F(ApplyBatch, AnUploadBatchListsItsPartsAtMostOneAheadOfTheSettling) {
  auto ops = uploads_in("parts", 2100, "part content");
  std::vector<std::size_t> completed_at_listing;  // guarded by the transport's own lock
  std::jthread busy_database;
  f_->faults().replace_next_reply(
      "operations/list",
      [&](const sidecar::HttpReply&) {
        std::size_t completed = 0;
        for (const db::SyncOperation& row : f_->batch(batch_)) completed += row.status == "completed" ? 1 : 0;
        completed_at_listing.push_back(completed);
        if (completed_at_listing.size() == 2) {
          auto conn = f_->db().sync_state();
          EXPECT_TRUE(conn && (*conn)->execute_batch("BEGIN IMMEDIATE"));
          busy_database = std::jthread([held = std::move(*conn)]() mutable {
            std::this_thread::sleep_for(milliseconds(800));
            EXPECT_TRUE(held->execute_batch("COMMIT"));
          });
        }
        return false;
      },
      {});
  const std::size_t calls_before = f_->faults().call_count();
  ASSERT_TRUE(run(ops));
  f_->faults().clear_faults();
  const std::vector<std::string> calls = calls_since(calls_before);

  EXPECT_EQ(count_calls(calls, "sync/copy"), 1u);
  EXPECT_EQ(count_calls(calls, "operations/copyfile"), 0u);
  // The listing before the job, then the three parts after it.
  ASSERT_EQ(completed_at_listing.size(), 4u);
  EXPECT_GE(completed_at_listing[3], 1000u);
  auto rows = stored();
  for (const auto& o : ops) ASSERT_EQ(rows[o.id].status, "completed") << o.target_path;
  auto baseline = db::list_file_metadata(f_->db(), f_->pair_id());
  ASSERT_TRUE(baseline);
  EXPECT_EQ(baseline->size(), ops.size());
}

// A large upload batch goes to rclone in consecutive jobs; a file one job
// could not deliver goes the one-file way, checked against its own job's
// listing, and every other file of every job is completed and recorded.
TEST_F(ApplyBatch, ALargeUploadBatchGoesInConsecutiveJobsAndMissesNoFile) {
  f_->orchestrator().set_upload_job_files(10);
  std::vector<db::SyncOperation> ops = uploads_in("jobs", 30, "job content");
  // In the last job: a folder on the remote where the file must go.
  write_file(local_ / "blocked.txt", "blocked");
  write_file(remote_root() / "blocked.txt" / "inside.txt", "in the way");
  const auto blocked = upload_of("blocked.txt");
  ops.push_back(blocked);

  const std::size_t calls_before = f_->faults().call_count();
  auto result = run(ops);
  ASSERT_FALSE(result);
  const std::vector<std::string> calls = calls_since(calls_before);
  EXPECT_EQ(count_calls(calls, "sync/copy"), 3u);
  EXPECT_EQ(count_calls(calls, "operations/copyfile"), 3u) << "only the blocked file, with its retries";

  auto rows = stored();
  for (std::size_t i = 0; i + 1 < ops.size(); ++i) {
    EXPECT_EQ(rows[ops[i].id].status, "completed") << ops[i].target_path;
    EXPECT_EQ(read_file(remote_root() / ops[i].target_path), read_file(local_ / ops[i].target_path));
  }
  EXPECT_EQ(rows[blocked.id].status, "failed");
  auto baseline = db::list_file_metadata(f_->db(), f_->pair_id());
  ASSERT_TRUE(baseline);
  EXPECT_EQ(baseline->size(), ops.size() - 1);
}

// The baseline rows of a job are written while the next job runs; a last job
// that never starts still leaves them written from the first job's listing,
// and its own files go the one-file way.
TEST_F(ApplyBatch, TheBaselineOfAJobIsWrittenWhenTheJobAfterItCannotStart) {
  struct Case {
    const char* refused;    // the call that keeps the second job from starting
    std::size_t nth;        // which call of that method
    std::size_t copy_jobs;  // sync/copy calls
    std::size_t stats;      // operations/stat calls
  };
  // Only the pair's folder and the files copied one by one are stat'ed: for
  // their baseline rows, and before each copy when no listing before a job
  // saw their destinations.
  const Case cases[] = {{"sync/copy", 2, 2, 1 + 10}, {"operations/list", 3, 1, 1 + 2 * 10}};
  std::size_t uploaded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    f_->orchestrator().set_upload_job_files(10);
    const std::vector<db::SyncOperation> ops = uploads_in("jobs-" + std::to_string(uploaded), 20, "job content");
    f_->faults().fail_nth_call(c.nth, testing::CallFault::kRefused, c.refused);

    const std::size_t calls_before = f_->faults().call_count();
    ASSERT_TRUE(run(ops));
    const std::vector<std::string> calls = calls_since(calls_before);
    EXPECT_EQ(count_calls(calls, "sync/copy"), c.copy_jobs);
    EXPECT_EQ(count_calls(calls, "operations/copyfile"), 10u) << "the second job's files, one by one";
    EXPECT_EQ(count_calls(calls, "operations/stat"), c.stats);
    auto rows = stored();
    for (const db::SyncOperation& op : ops) EXPECT_EQ(rows[op.id].status, "completed") << op.target_path;
    uploaded += ops.size();
    auto baseline = db::list_file_metadata(f_->db(), f_->pair_id());
    ASSERT_TRUE(baseline);
    EXPECT_EQ(baseline->size(), uploaded);
  }
}

// rclone counts the bytes of one group across its jobs: each job reports
// only what it adds, beside what the jobs before it finished.
TEST_F(ApplyBatch, ProgressOverConsecutiveUploadJobsCountsEachByteOnce) {
  f_->orchestrator().set_upload_job_files(10);
  constexpr std::size_t kFileSize = 96 * 1024;
  std::vector<db::SyncOperation> ops;
  for (int i = 0; i < 30; ++i) {
    const std::string rel = "paced/f" + std::to_string(i) + ".bin";
    write_file(local_ / rel, std::string(kFileSize, static_cast<char>('a' + i % 26)));
    ops.push_back(upload_of(rel));
  }
  // Slow enough for several looks at each job's statistics.
  ASSERT_TRUE(f_->rc().set_bwlimit("1M"));
  std::mutex mutex;
  std::vector<ProgressReport> reports;
  auto progress = std::make_shared<const BatchProgressCallback>([&](const ProgressReport& report) {
    std::lock_guard lock(mutex);
    reports.push_back(report);
  });
  ASSERT_TRUE(db::insert_sync_operations(f_->db(), ops));
  ASSERT_TRUE(execute_batch(f_->orchestrator(), std::nullopt, batch_, ops, f_->pair_id(), progress));

  std::lock_guard lock(mutex);
  ASSERT_GT(reports.size(), 3u);
  std::uint64_t before = 0;
  for (const ProgressReport& report : reports) {
    EXPECT_EQ(report.batch_bytes, ops.size() * kFileSize);
    EXPECT_LE(report.bytes_done, report.batch_bytes);
    EXPECT_GE(report.bytes_done, before) << "progress went back";
    before = report.bytes_done;
  }
  EXPECT_GT(before, 2 * 10 * kFileSize) << "the last job's reports count the jobs before it";
}

TEST_F(ApplyBatch, AnUploadBatchWritesNoBaselineRowForASourceEditedAsItsJobEnded) {
  std::vector<db::SyncOperation> ops = uploads_in("race", 10, "sent");
  // The edit lands once rclone reports the job finished: after the copy read
  // the file, and after this process may already have read it too.
  std::atomic<bool> edited{false};
  f_->faults().replace_next_reply(
      "job/status",
      [&](const sidecar::HttpReply& reply) {
        if (testing::reports_finished_job(reply) && !edited.exchange(true)) {
          write_file(local_ / "race/f3.txt", "edited once the copy had been sent");
        }
        return false;  // the reply itself goes through unchanged
      },
      {});
  ASSERT_TRUE(run(ops));
  ASSERT_TRUE(edited);
  for (const auto& [id, row] : stored()) EXPECT_EQ(row.status, "completed") << row.target_path;
  auto baseline = db::list_file_metadata(f_->db(), f_->pair_id());
  ASSERT_TRUE(baseline);
  EXPECT_EQ(baseline->size(), ops.size() - 1);
  for (const db::FileMetadata& row : *baseline) EXPECT_NE(row.relative_path, "race/f3.txt");
}

TEST_F(ApplyBatch, AnUploadBatchWritesEachBaselineRowOnlyAfterItsOperationCompleted) {
  auto ops = two_parts_of_uploads();
  // What the operation's row says at the moment its baseline row is written.
  auto conn = f_->db().sync_state();
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->execute_batch(
      "CREATE TABLE status_at_baseline (path TEXT, status TEXT);"
      "CREATE TRIGGER record_status BEFORE INSERT ON file_metadata BEGIN INSERT INTO status_at_baseline "
      "SELECT NEW.relative_path, status FROM sync_operations WHERE target_path = NEW.relative_path; END;"));
  ASSERT_TRUE(run(ops));
  auto early = db::query_list(**conn, "SELECT path FROM status_at_baseline WHERE status != 'completed'", {},
                              [](const db::Statement& row) { return row.text(0); });
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->empty()) << early->front();
  auto seen = db::query_optional(**conn, "SELECT COUNT(*) FROM status_at_baseline", {},
                             [](const db::Statement& row) { return row.integer(0); });
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ(**seen, static_cast<std::int64_t>(ops.size()));
}

// Into a large baseline table, a part's own write would touch nearly every
// page of the table's id index: the rows of an upload job's parts are then
// written together, once every part is settled, and none is left out.
TEST_F(ApplyBatch, AnUploadBatchIntoALargeBaselineTableWritesItsPartsRowsTogether) {
  const auto other = f_->store().add_pair(f_->account().id, "/elsewhere", "alias:elsewhere");
  std::vector<db::FileMetadata> others(10'000);
  for (std::size_t i = 0; i < others.size(); ++i) {
    others[i].id = new_uuid_v4();
    others[i].sync_pair_id = other.id;
    others[i].relative_path = "other/f" + std::to_string(i);
  }
  ASSERT_TRUE(db::upsert_file_metadata(f_->db(), others));
  auto ops = two_parts_of_uploads();
  // How many of the batch's operations were not yet completed as each
  // baseline row of this pair went in.
  auto conn = f_->db().sync_state();
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->execute_batch(
      "CREATE TABLE unsettled_at_baseline (path TEXT, unsettled INTEGER);"
      "CREATE TRIGGER record_unsettled BEFORE INSERT ON file_metadata WHEN NEW.relative_path LIKE 'parts/%' BEGIN "
      "INSERT INTO unsettled_at_baseline SELECT NEW.relative_path, COUNT(*) FROM sync_operations "
      "WHERE status != 'completed'; END;"));
  ASSERT_TRUE(run(ops));

  for (const auto& [id, row] : stored()) ASSERT_EQ(row.status, "completed") << row.target_path;
  auto early = db::query_list(**conn, "SELECT path FROM unsettled_at_baseline WHERE unsettled > 0", {},
                              [](const db::Statement& row) { return row.text(0); });
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->empty()) << early->size() << " rows went in before the last part was settled, first "
                              << early->front();
  EXPECT_EQ(db::list_file_metadata(f_->db(), f_->pair_id())->size(), ops.size());
  EXPECT_EQ(db::count_file_metadata(f_->db(), other.id).value(), others.size());
}

// A checkpoint waits for the disk (on ext4 also for the files just
// uploaded): an upload batch that wrote few rows leaves its log to a later
// commit instead of waiting for a checkpoint at its end, while a larger one
// still has its first part's pages copied beside its second part.
TEST_F(ApplyBatch, AnUploadBatchCheckpointsBesideItsPartsOnlyOnceItWroteManyRows) {
  std::vector<db::SyncOperation> few = uploads_in("few", 100, "few");
  db::StatementTrace trace(f_->db());
  ASSERT_TRUE(run(few));
  EXPECT_EQ(trace.count_starting_with("PRAGMA wal_checkpoint"), 0u);

  batch_ = new_uuid_v4();
  trace.clear();
  ASSERT_TRUE(run(two_parts_of_uploads()));
  EXPECT_EQ(trace.count_starting_with("PRAGMA wal_checkpoint"), 1u);
  for (const auto& [id, row] : stored()) ASSERT_EQ(row.status, "completed") << row.target_path;
}

TEST_F(ApplyBatch, AnUploadBatchWhoseBaselineCannotBeWrittenIsAppliedWithOneMetadataWarning) {
  auto ops = two_parts_of_uploads();
  auto conn = f_->db().sync_state();
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->execute_batch(
      "CREATE TRIGGER refuse_baseline BEFORE INSERT ON file_metadata BEGIN SELECT RAISE(ABORT, 'disk full'); END;"));
  ASSERT_TRUE(run(ops));
  for (const auto& [id, row] : stored()) ASSERT_EQ(row.status, "completed") << row.target_path;
  EXPECT_TRUE(db::list_file_metadata(f_->db(), f_->pair_id())->empty());
  const std::vector<std::string> expected{"Sync Started", "Sync metadata not saved", "Sync Applied: 1200 change(s)"};
  EXPECT_EQ(titles(), expected);
}

TEST_F(ApplyBatch, AMissingLocalFolderIsCreatedAndAnUncreatableOneFailsTheRun) {
  fs::remove_all(local_);
  ASSERT_TRUE(run({}));
  EXPECT_TRUE(fs::is_directory(local_));
  EXPECT_TRUE(log_.contains("Created local sync directory: " + local_.string()));

  fs::remove_all(local_);
  write_file(local_, "a file where the folder should be");
  update_pair([&](db::SyncPairUpdate& u) { u.local_path = (local_ / "inner").string(); });
  batch_ = new_uuid_v4();
  auto result = run({});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), SyncError::config("Failed to create local dir: Not a directory"));
  const auto e = entries();
  EXPECT_EQ(e.back().title, "Sync Failed");
  EXPECT_EQ(e.back().detail, "Failed to create local dir: Not a directory");
}

TEST_F(ApplyBatch, ARemotePathWithoutAColonEndsAfterTheStartedEntry) {
  update_pair([](db::SyncPairUpdate& u) { u.remote_path = "no-colon-here"; });
  auto result = run({});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Config error: Invalid remote path format (expected 'remote:path'): no-colon-here");
  EXPECT_EQ(titles(), std::vector<std::string>{"Sync Started"});
}

TEST_F(ApplyBatch, AnUnknownDirectionFailsOnlyThatOperation) {
  write_file(local_ / "a.txt", "a");
  const auto odd = op("delete", "sideways", "x.txt", "x.txt");
  const auto odd_copy = op("create", "sideways", "y.txt", "y.txt");
  const auto odd_rename = op("rename", "sideways", "y.txt", "z.txt");
  const auto fine = op("create", "to_remote", "a.txt", "a.txt", 1);
  auto result = run({odd, odd_copy, odd_rename, fine});
  ASSERT_FALSE(result);
  auto rows = stored();
  EXPECT_EQ(rows[odd.id].error_message, "Unknown delete direction: sideways");
  EXPECT_EQ(rows[odd_copy.id].error_message, "Config error: Unknown copy direction: sideways");
  EXPECT_EQ(rows[odd_rename.id].error_message, "Config error: Unknown rename direction: sideways");
  EXPECT_EQ(rows[fine.id].status, "completed");
  EXPECT_TRUE(result.error().detail().starts_with("3 operation(s) failed: x.txt: Unknown delete direction: sideways; "))
      << result.error().detail();
}

// A batch where many fail alike still reports in one short line, and our own
// refusals carry no configuration label there.
TEST_F(ApplyBatch, TheFailureLineNamesTheFirstTenAndCountsTheRest) {
  std::vector<db::SyncOperation> odd;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    odd.push_back(op("create", "sideways", name, name));
  }
  auto result = run(odd);
  ASSERT_FALSE(result);
  const std::string message = result.error().message();
  EXPECT_TRUE(message.starts_with("12 operation(s) failed: ")) << message;
  EXPECT_TRUE(message.ends_with(": Unknown copy direction: sideways; and 2 more")) << message;
  EXPECT_EQ(std::count(message.begin(), message.end(), ';'), 10) << message;
  EXPECT_EQ(message.find("Config error"), std::string::npos) << message;
}

class ApplyBatchSftp : public ApplyBatch {
 protected:
  void SetUp() override {
    testing::SyncFixtureOptions options;
    options.sftp = true;
    // One dial per attempt: the attempts are the engine's to make.
    options.rclone_args = {"--low-level-retries", "1"};
    start(std::move(options));
  }
};

TEST_F(ApplyBatchSftp, ACopyToAStoppedServerIsRetriedAfterTwoAndFourSeconds) {
  f_->orchestrator().set_apply_waits(ApplyWaits::real());
  write_file(local_ / "a.txt", "a");
  f_->rclone().stop_sftp();
  const auto up = op("create", "to_remote", "a.txt", "a.txt", 1);
  const auto started = std::chrono::steady_clock::now();
  auto result = run({up});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_GE(took, std::chrono::milliseconds(6000));

  const auto lines = log_.messages("tolvaren_lib::sync_engine::orchestrator");
  std::vector<std::string> retries;
  for (const auto& line : lines) {
    if (line.starts_with("Copy retry")) retries.push_back(line);
  }
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_TRUE(retries[0].starts_with("Copy retry 1/3 for a.txt: rclone error: ")) << retries[0];
  EXPECT_TRUE(retries[0].ends_with(" (waiting 2000ms)")) << retries[0];
  EXPECT_TRUE(retries[1].starts_with("Copy retry 2/3 for a.txt: ")) << retries[1];
  EXPECT_TRUE(retries[1].ends_with(" (waiting 4000ms)")) << retries[1];
  const auto row = stored()[up.id];
  EXPECT_EQ(row.status, "failed");
  ASSERT_TRUE(row.error_message);
  EXPECT_TRUE(row.error_message->starts_with("rclone error: Copy failed after 3 retries: rclone error: "))
      << *row.error_message;
  EXPECT_TRUE(log_.contains("File operation failed for a.txt: rclone error: Copy failed after 3 retries: "));
}

}  // namespace
}  // namespace tolvaren::sync_engine
