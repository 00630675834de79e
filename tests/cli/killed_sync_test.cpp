// A sync killed in the middle of its uploads, the way a user meets it: the
// built `tolvaren` applying a batch over a slowed SFTP remote, ended with
// SIGKILL, and the syncs that come after. Nothing it leaves may later pass for
// the user's content or overwrite a later edit.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "cli/cli_process.h"
#include "db/sync_operations.h"
#include "sidecar/ipc_info.h"
#include "test_support/sync_fixture.h"
#include "watchdog/monitor.h"

namespace tolvaren::cli {
namespace {

using namespace std::chrono_literals;
using testing::CliRun;
using testing::CliUser;
using testing::SyncFixture;
using testing::SyncFixtureOptions;

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::uintmax_t size_or_zero(const std::filesystem::path& path) {
  std::error_code code;
  const auto size = std::filesystem::file_size(path, code);
  return code ? 0 : size;
}

// A small file's own content, so that a cut or misplaced copy shows.
std::string small_content(int i) {
  std::ostringstream out;
  for (int line = 0; line < 400; ++line) out << "file " << i << " line " << line << '\n';
  return out.str();
}

std::string small_name(int i) { return "docs/" + std::to_string(100 + i) + ".txt"; }

class KilledCliSync : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_symlink(fixture.store().folder(), user.data_folder());
    publish_link();
  }

  // The link the command line reaches rclone through, after each start of it.
  void publish_link() {
    ASSERT_TRUE(sidecar::write_ipc_info(
        user.data_folder() / sidecar::kIpcFileName,
        testing::link_to_own_child(fixture.rclone().port(), fixture.rclone().user(), fixture.rclone().password())));
  }

  CliRun sync() { return user.run({"sync", fixture.pair_id(), "--auto-confirm"}); }

  // Starts a command-line sync with rclone slowed and kills it once `ready`
  // holds after it began to apply; the batch it left in progress, if any.
  std::string kill_during_apply(const std::function<bool()>& ready) {
    EXPECT_TRUE(fixture.rc().set_bwlimit("256k"));
    const auto output = fixture.work_dir() / "killed-sync.log";
    auto child = user.start({"sync", fixture.pair_id(), "--auto-confirm"}, output);
    EXPECT_TRUE(wait_until(
        [&] {
          std::ifstream in(output);
          const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          return text.find("Executing sync...") != std::string::npos;
        },
        60s))
        << testing::read_file(output);
    EXPECT_TRUE(wait_until(ready, 30s)) << "the apply did not reach the moment of the kill";
    EXPECT_TRUE(child.kill());
    (void)child.wait();
    std::string batch;
    for (const auto& op : fixture.all_operations()) {
      if (op.status == db::OperationStatus::InProgress) batch = op.batch_id;
    }
    return batch;
  }

  SyncFixture fixture{SyncFixtureOptions{.sftp = true}};
  CliUser user;
};

constexpr const char* kUpToDate = "Previewing sync changes...\nEverything is up to date. No changes needed.\n";

TEST_F(KilledCliSync, ARemoteEditAfterTheRecoverySyncsIsDownloaded) {
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) fixture.write_local(small_name(i), small_content(i));
  // Killed half a second into the apply, once some uploads have arrived.
  const auto start = std::chrono::steady_clock::now();
  const auto some_arrived = [&] {
    if (std::chrono::steady_clock::now() - start < 500ms) return false;
    for (int i = 0; i < kFiles; ++i) {
      if (size_or_zero(fixture.remote_file(small_name(i))) == small_content(i).size()) return true;
    }
    return false;
  };
  ASSERT_FALSE(kill_during_apply(some_arrived).empty());
  ASSERT_TRUE(fixture.rc().set_bwlimit("off"));
  // A file whose upload had arrived: no later plan has a reason to copy it.
  std::string arrived;
  for (int i = 0; i < kFiles && arrived.empty(); ++i) {
    if (size_or_zero(fixture.remote_file(small_name(i))) == small_content(i).size()) arrived = small_name(i);
  }
  ASSERT_FALSE(arrived.empty());

  const auto first = sync();
  EXPECT_EQ(first.status, 0) << first.out << first.err;
  const auto second = sync();
  EXPECT_EQ(second.out, kUpToDate) << second.err;
  EXPECT_TRUE(fixture.in_sync());
  std::size_t left_open = 0;
  for (const auto& op : fixture.all_operations()) left_open += op.status == db::OperationStatus::InProgress;
  EXPECT_EQ(left_open, 0u) << "operations of the killed run are still in progress";

  // Days later the file is edited in the cloud.
  const std::string edit = "edited in the cloud, days later\n";
  fixture.write_remote(arrived, edit);
  const auto later = sync();
  EXPECT_EQ(later.status, 0) << later.out << later.err;
  EXPECT_TRUE(fixture.read_local(arrived) == edit) << "the local file was not replaced by the edit";
  EXPECT_TRUE(fixture.read_remote(arrived) == edit) << "the edit was overwritten by the old local content";
  EXPECT_TRUE(fixture.in_sync());
}

// Kills at moments a seed picks, of the command line alone or together with
// its rclone (as the application's end takes its own child): after each, at
// most two syncs bring both sides to every file's last content.
TEST_F(KilledCliSync, SeededKillsLoseNothingAndConverge) {
  std::mt19937 random(20261217);
  std::map<std::string, std::string> expected;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string folder = "r" + std::to_string(round) + "/";
    for (int i = 0; i < 40; ++i) {
      const std::string name = folder + std::to_string(i) + ".txt";
      expected[name] = small_content(round * 100 + i);
      fixture.write_local(name, expected[name]);
    }
    expected[folder + "big.bin"] = std::string(600'000, static_cast<char>('A' + round));
    fixture.write_local(folder + "big.bin", expected[folder + "big.bin"]);
    if (round > 0) {
      // An edit in the cloud of a file that an earlier round brought across.
      const std::string edited = "r" + std::to_string(round - 1) + "/7.txt";
      expected[edited] = "edited in the cloud in round " + std::to_string(round) + "\n";
      fixture.write_remote(edited, expected[edited]);
    }
    const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(random));
    std::optional<std::chrono::steady_clock::time_point> applying;
    (void)kill_during_apply([&] {
      if (!applying) applying = std::chrono::steady_clock::now();
      return std::chrono::steady_clock::now() - *applying >= delay;
    });
    if (round % 2 == 1) {
      ::kill(fixture.rclone().pid(), SIGKILL);
      fixture.restart_rclone();
      publish_link();
      watchdog::WatchdogContext context;
      context.db = fixture.store().pool();
      watchdog::recover_incomplete_batches(context);
    }
    ASSERT_TRUE(fixture.rc().set_bwlimit("off"));

    // The user's next sync always runs: the killed run may have sent every
    // file before it died, yet only a sync closes its batch and records the
    // files, and its rclone jobs may still be writing.
    const auto converged = [&] { return fixture.local_tree() == expected && fixture.remote_tree() == expected; };
    for (int recovery = 0; recovery < 2 && (recovery == 0 || !converged()); ++recovery) {
      const auto run = sync();
      EXPECT_EQ(run.err, "") << run.out;
    }
    for (const auto& [rel, content] : expected) {
      EXPECT_TRUE(fixture.read_local(rel) == content) << rel << " holds " << size_or_zero(fixture.local_file(rel));
      EXPECT_TRUE(fixture.read_remote(rel) == content) << rel << " holds " << size_or_zero(fixture.remote_file(rel));
    }
    EXPECT_EQ(fixture.local_tree().size(), expected.size());
    EXPECT_EQ(fixture.remote_tree().size(), expected.size());
    EXPECT_TRUE(fixture.in_sync());
    EXPECT_EQ(sync().out, kUpToDate);
  }
}

// The application killed during its own uploads takes its rclone with it;
// the next launch's recovery closes the batch, and one sync must send every
// cut file again, whichever way the pair settles a conflict.
class KilledApplicationSync : public KilledCliSync, public ::testing::WithParamInterface<const char*> {};

TEST_P(KilledApplicationSync, OneSyncAfterTheRestartSendsEveryCutFileAgain) {
  db::SyncPairUpdate conflicts;
  conflicts.conflict_resolution = GetParam();
  fixture.update_pair(conflicts);
  constexpr int kFiles = 200;
  const std::string big(3'000'000, 'B');
  fixture.write_local("big.bin", big);
  std::map<std::string, std::string> contents{{"big.bin", big}};
  for (int i = 0; i < kFiles; ++i) {
    contents[small_name(i)] = small_content(i);
    fixture.write_local(small_name(i), small_content(i));
  }
  const auto big_is_cut = [&] {
    const auto size = size_or_zero(fixture.remote_file("big.bin"));
    return size > 0 && size < big.size();
  };
  ASSERT_FALSE(kill_during_apply(big_is_cut).empty());
  ::kill(fixture.rclone().pid(), SIGKILL);
  ASSERT_LT(size_or_zero(fixture.remote_file("big.bin")), big.size()) << "the upload was not cut short";

  fixture.restart_rclone();
  watchdog::WatchdogContext context;
  context.db = fixture.store().pool();
  watchdog::recover_incomplete_batches(context);
  auto synced = fixture.sync();
  ASSERT_TRUE(synced) << synced.error().message();

  // Compared whole, reported by size: one of them is megabytes.
  for (const auto& [rel, content] : contents) {
    EXPECT_TRUE(fixture.read_local(rel) == content) << rel << " holds " << size_or_zero(fixture.local_file(rel));
    EXPECT_TRUE(fixture.read_remote(rel) == content) << rel << " holds " << size_or_zero(fixture.remote_file(rel));
  }
  EXPECT_TRUE(synced->conflicts.empty());
  EXPECT_TRUE(fixture.in_sync());
}

INSTANTIATE_TEST_SUITE_P(BothConflictTexts, KilledApplicationSync, ::testing::Values("newest", "newer"),
                         [](const auto& test) { return std::string(test.param); });

}  // namespace
}  // namespace tolvaren::cli
