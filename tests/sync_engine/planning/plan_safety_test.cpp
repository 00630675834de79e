// Planning when the two sides hold something awkward, against a real rclone:
// files that are already equal at first contact, names rclone shows in
// another form than the disk holds, and entries that cannot be read or
// listed. Nothing may be lost, and one file is never reached by two
// operations of one plan.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "db/activity_log.h"
#include "test_support/sync_fixture.h"

namespace tolvaren::sync_engine {
namespace {

using namespace std::chrono_literals;

// Root reads every file whatever its mode. The fixtures of unreadable entries
// need the kernel to say no, so this process gives that privilege up before
// any thread or child exists (both inherit what the process has then).
const bool kReadsEveryFile = [] {
  if (::geteuid() != 0) return false;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) (void)::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return true;
  const std::uint32_t dropped = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
  data[0].effective &= ~dropped;
  data[0].permitted &= ~dropped;
  data[0].inheritable &= ~dropped;
  return ::syscall(SYS_capset, &header, data) != 0;
}();
using tolvaren::testing::SyncFixture;
using tolvaren::testing::SyncFixtureOptions;
using tolvaren::testing::paths_of;

std::chrono::system_clock::time_point utc_day(int year, unsigned month, unsigned day) {
  return std::chrono::sys_days(std::chrono::year(year) / month / day);
}

std::vector<db::ActivityEvent> warnings_of(SyncFixture& f) {
  auto events = db::query_activity_events(f.db(), db::ActivityQuery{.level = "warning"});
  return events ? *events : std::vector<db::ActivityEvent>{};
}

// Through rclone, so that the sftp server's folder cache hears of it.
void delete_remote(SyncFixture& f, const std::string& rel) {
  auto deleted = f.rc().delete_file(f.remote_fs(), "Sync/" + rel, std::nullopt, 50ms);
  ASSERT_TRUE(deleted) << deleted.error().message();
}

// The one warning entry whose title or detail mentions `text`, or none.
std::optional<db::ActivityEvent> warning_naming(SyncFixture& f, const std::string& text) {
  for (const auto& e : warnings_of(f)) {
    if (e.title.find(text) != std::string::npos || e.detail.value_or("").find(text) != std::string::npos) return e;
  }
  return std::nullopt;
}

// --- Files equal at first contact get a baseline ---------------------------

class EqualAtFirstContact : public ::testing::TestWithParam<bool> {
 protected:
  // The same "original" on both sides, dated 2000-01-01, planned once.
  void plan_equal_pair(SyncFixture& f) {
    f.write_both("a.txt", "original");
    f.set_local_mtime("a.txt", utc_day(2000, 1, 1));
    f.set_remote_mtime("a.txt", utc_day(2000, 1, 1));
    auto first = f.sync();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->total_creates + first->total_updates + first->total_deletes, 0u);
  }
};

TEST_P(EqualAtFirstContact, AnOlderLocalEditIsUploadedNotOverwritten) {
  SyncFixture f(SyncFixtureOptions{.sftp = GetParam()});
  plan_equal_pair(f);
  EXPECT_TRUE(f.in_sync()) << "the equal file is recorded as synced";

  // As a file restored from a backup would be: other content, an older date.
  f.write_local("a.txt", "my local edit");
  f.set_local_mtime("a.txt", utc_day(1999, 6, 1));
  auto second = f.sync();
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_EQ(second->updates.size(), 1u);
  EXPECT_EQ(second->updates[0].direction, Direction::ToRemote);
  EXPECT_EQ(f.read_local("a.txt"), "my local edit");
  EXPECT_EQ(f.read_remote("a.txt"), "my local edit");
}

TEST_P(EqualAtFirstContact, ARemoteDeletionIsPropagatedNotUndone) {
  SyncFixture f(SyncFixtureOptions{.sftp = GetParam()});
  plan_equal_pair(f);
  delete_remote(f, "a.txt");
  auto second = f.plan();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->creates.empty()) << "the deleted file must not be copied back";
  ASSERT_EQ(second->deletes.size(), 1u);
  EXPECT_EQ(second->deletes[0].direction, Direction::ToLocal);
}

TEST_P(EqualAtFirstContact, AnEmptyEqualFileNeverDrivesADeletion) {
  SyncFixture f(SyncFixtureOptions{.sftp = GetParam()});
  f.write_both("empty.txt", "");
  ASSERT_TRUE(f.sync());
  ASSERT_EQ(f.baseline().size(), 1u);
  delete_remote(f, "empty.txt");
  auto second = f.plan();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->deletes.empty());
  EXPECT_EQ(paths_of(second->updates), std::set<std::string>{"empty.txt"}) << "uploaded again, not deleted";
}

INSTANTIATE_TEST_SUITE_P(AliasAndSftp, EqualAtFirstContact, ::testing::Bool(),
                         [](const auto& param_info) { return param_info.param ? "Sftp" : "Alias"; });

TEST(EqualLater, FilesMadeEqualOnBothSidesAreNoConflict) {
  SyncFixture f;
  f.write_both("a.txt", "one");
  ASSERT_TRUE(f.sync());
  // The same new version put on both sides by hand.
  f.write_both("a.txt", "two, on both sides");
  auto plan = f.plan();
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_TRUE(plan->conflicts.empty() && plan->updates.empty());
  const auto rows = f.baseline();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].local_size, 18);
  EXPECT_EQ(rows[0].remote_size, 18);
}

// --- One name for one file ---------------------------------------------------

// Every path a plan reaches, renames' old paths included.
std::set<std::string> reached_by(const SyncPlan& plan) {
  std::set<std::string> out;
  for (const auto* list : {&plan.creates, &plan.updates, &plan.deletes, &plan.conflicts}) {
    for (const DiffEntry& e : *list) {
      out.insert(e.relative_path);
      if (e.source_path) out.insert(*e.source_path);
    }
  }
  return out;
}

std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) out.insert(entry.path().filename().string());
  return out;
}

struct AwkwardName {
  const char* label;
  std::string name;  // may hold a "/": the awkward part is then a folder
};

// The names rclone shows in another form than the disk holds (measured with
// rclone 1.60 on the local backend and over sftp alike).
const std::vector<AwkwardName> kAwkwardNames = {
    {"newline", "new\nline.txt"},
    {"tab", "tab\there.txt"},
    {"other C0 bytes", "c0 \x01\x1f.txt"},
    {"escape", "esc\x1b.txt"},
    {"DEL", "del\x7f.txt"},
    {"literal newline symbol", "symbol \u240a.txt"},
    {"rclone's quote", "quote \u201b.txt"},
    {"newline in a folder name", "fold\ner/inner.txt"},
};

class AwkwardNames : public ::testing::TestWithParam<bool> {};

TEST_P(AwkwardNames, AreLeftOutOnBothSidesWithAWarningAndNeverLost) {
  SyncFixture f(SyncFixtureOptions{.sftp = GetParam()});
  for (const AwkwardName& n : kAwkwardNames) {
    f.write_local("L " + n.name, std::string("local ") + n.label);
    f.write_remote("R " + n.name, std::string("remote ") + n.label);
  }
  f.write_local("plain.txt", "plain");
  const std::set<std::string> local_names = names_in(f.local_root());
  const std::set<std::string> remote_names = names_in(f.remote_root());

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto plan = f.sync();
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(reached_by(*plan), round == 0 ? std::set<std::string>{"plain.txt"} : std::set<std::string>{});
  }
  for (const AwkwardName& n : kAwkwardNames) {
    SCOPED_TRACE(n.label);
    EXPECT_EQ(f.read_local("L " + n.name), std::string("local ") + n.label);
    EXPECT_EQ(f.read_remote("R " + n.name), std::string("remote ") + n.label);
  }
  // Neither the raw nor rclone's form of any name reached the other side.
  EXPECT_EQ(names_in(f.local_root()), local_names);
  std::set<std::string> remote_after = remote_names;
  remote_after.insert("plain.txt");
  EXPECT_EQ(names_in(f.remote_root()), remote_after);

  const auto warning = warning_naming(f, "rclone cannot sync intact");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->title, "Skipped 16 names that rclone cannot sync intact") << "each side's names, once per plan";
  EXPECT_EQ(warning->sync_pair_id, f.pair_id());
  EXPECT_TRUE(warning->detail->starts_with("First: L ")) << *warning->detail;
  EXPECT_EQ(warnings_of(f).size(), 2u) << "one entry per plan";
}

INSTANTIATE_TEST_SUITE_P(AliasAndSftp, AwkwardNames, ::testing::Bool(),
                         [](const auto& param_info) { return param_info.param ? "Sftp" : "Alias"; });

TEST(NotUtf8Names, AreCountedInOneWarningOnEachSide) {
  SyncFixture f;
  f.write_local("bad \xff one.txt", "local 1");
  f.write_local("bad \xfe two.txt", "local 2");
  f.write_remote("remote \xff.txt", "remote");
  f.write_local("plain.txt", "plain");
  auto plan = f.sync();
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(reached_by(*plan), std::set<std::string>{"plain.txt"});

  const auto local = warning_naming(f, "not valid UTF-8");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->title, "Skipped 2 local names that are not valid UTF-8");
  EXPECT_TRUE(local->detail == "First: bad \uFFFD one.txt" || local->detail == "First: bad \uFFFD two.txt")
      << *local->detail;
  // rclone hands such a name over with U+FFFD in place of the bytes: a name
  // that names no file, so it is left out instead of failing every sync.
  const auto remote = warning_naming(f, "rclone cannot sync intact");
  ASSERT_TRUE(remote);
  EXPECT_TRUE(remote->detail->starts_with("First: remote \uFFFD.txt.")) << *remote->detail;
  EXPECT_EQ(f.read_remote("remote \xff.txt"), "remote");
  EXPECT_EQ(f.read_local("bad \xff one.txt"), "local 1");
}

// --- A partial failure stays partial ---------------------------------------

// A folder chain deeper than the longest path the system can name at once.
void make_overlong_chain(const std::filesystem::path& root) {
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const std::string name(250, 'd');
  for (int depth = 0; depth < 20; ++depth) {
    ASSERT_EQ(::mkdirat(dir, name.c_str(), 0755), 0);
    const int child = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    ASSERT_GE(child, 0);
    dir = child;
  }
  const int file = ::openat(dir, "deep.txt", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "deep", 4), 4);
  ::close(file);
  ::close(dir);
}

struct PartialFailure {
  const char* label;
  // Breaks one entry of a pair that has synced "secret.txt", "locked/a.txt",
  // "locked/b.txt" and "other.txt"; answers the path the warning must name.
  std::string (*break_one)(SyncFixture& f);
};

const PartialFailure kPartialFailures[] = {
    {"unreadable file",
     [](SyncFixture& f) {
       std::filesystem::permissions(f.local_file("secret.txt"), std::filesystem::perms::none);
       return std::string("secret.txt");
     }},
    {"unsearchable folder",
     [](SyncFixture& f) {
       std::filesystem::permissions(f.local_file("locked"),
                                    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
       return std::string("locked");
     }},
    {"overlong remote path",
     [](SyncFixture& f) {
       make_overlong_chain(f.remote_root());
       return std::string(250, 'd');
     }},
};

void PrintTo(const PartialFailure& failure, std::ostream* out) { *out << failure.label; }

class PartialFailures : public ::testing::TestWithParam<PartialFailure> {};

TEST_P(PartialFailures, LeaveTheEntryOutAndSyncTheRest) {
  if (kReadsEveryFile) GTEST_SKIP() << "this process reads files whatever their mode";
  SyncFixture f;
  for (const char* rel : {"secret.txt", "locked/a.txt", "locked/b.txt", "other.txt"}) f.write_local(rel, rel);
  ASSERT_TRUE(f.sync());
  ASSERT_TRUE(f.in_sync());

  const std::string failed = GetParam().break_one(f);
  f.write_local("fresh.txt", "fresh");
  f.remove_local("other.txt");
  auto plan = f.sync();
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(paths_of(plan->creates), std::set<std::string>{"fresh.txt"});
  EXPECT_EQ(paths_of(plan->deletes), std::set<std::string>{"other.txt"}) << "the rest syncs, deletions included";
  for (const std::string& path : reached_by(*plan)) EXPECT_FALSE(is_at_or_below(path, failed)) << path;
  for (const char* rel : {"secret.txt", "locked/a.txt", "locked/b.txt"}) {
    EXPECT_EQ(f.read_remote(rel), rel) << "nothing under the failed entry is touched";
  }
  EXPECT_EQ(f.read_remote("fresh.txt"), "fresh");

  const auto warning = warning_naming(f, failed);
  ASSERT_TRUE(warning) << "a warning names " << failed.substr(0, 40);
  EXPECT_TRUE(warning->title.starts_with("Left out 1 entry that could not be read")) << warning->title;
}

INSTANTIATE_TEST_SUITE_P(Table, PartialFailures, ::testing::ValuesIn(kPartialFailures), [](const auto& param_info) {
  std::string name = param_info.param.label;
  std::replace(name.begin(), name.end(), ' ', '_');
  return name;
});

// --- A damaged pair row -------------------------------------------------------

TEST(DamagedPair, PlanningSaysThePairCannotBeReadNotThatItIsMissing) {
  SyncFixture f;
  {
    auto conn = f.db().sync_state();
    ASSERT_TRUE(
        (*conn)->execute_batch("PRAGMA writable_schema = 1; UPDATE sync_pairs SET is_active = X'00' WHERE id = '" +
                               f.pair_id() + "'; PRAGMA writable_schema = 0;"));
  }
  auto plan = f.plan();
  ASSERT_FALSE(plan);
  EXPECT_NE(plan.error().message().find("cannot read sync pair " + f.pair_id() + ": "), std::string::npos)
      << plan.error().message();
  EXPECT_EQ(plan.error().message().find("Not found"), std::string::npos) << plan.error().message();
}

}  // namespace
}  // namespace tolvaren::sync_engine
