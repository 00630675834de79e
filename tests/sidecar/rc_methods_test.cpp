// Every remote-control method the system uses, called on a real `rclone rcd`
// with real remotes, and its reply read into the records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <regex>
#include <thread>

#include "rclone_fixture.h"

namespace tolvaren::sidecar {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::read_file;
using testing::write_file;

// The result is sorted so that tests do not depend on listing order, and folders get a trailing
// slash so that one string shows both path and type. A file "b.txt" in "dir" gives "dir/" and
// "dir/b.txt".
std::vector<std::string> paths_of(const std::vector<ListItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.path + (item.is_dir ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test the same small tree: "a.txt" with five bytes and "dir/b.txt" with two. Tests
// that delete or move these files change only what SetUp writes again.
class RcMethodsTest : public RcloneTest {
 protected:
  void SetUp() override {
    RcloneTest::SetUp();
    write_file(alias_root() / "a.txt", "hello");
    write_file(alias_root() / "dir" / "b.txt", "bb");
  }

  // The params text of the first POST line of `method` (typed or void).
  std::string posted_params(const std::string& method) const {
    for (const auto& line : rc_lines()) {
      if (!line.starts_with("POST #")) continue;
      for (const std::string form : {" params: ", " (void) params: "}) {
        // The leading space makes the method match as a whole word and excludes URL lines, where a
        // slash stands before it. The returned text starts after that space, the method and the
        // form, so "POST #1 core/stats params: {}" gives "{}".
        if (const auto at = line.find(" " + method + form); at != std::string::npos) {
          return line.substr(at + 1 + method.size() + form.size());
        }
      }
    }
    // A visible marker makes a failed comparison show that the request was never logged, which an
    // empty string would not.
    return "<none>";
  }
};

// The reply has two levels: the outer result says whether the call worked, the inner optional
// whether the item exists. A file that is not there is therefore a success without a value. Hashes
// are empty because they were not asked for.
TEST_F(RcMethodsTest, StatReadsTheItemOrNone) {
  auto item = client().stat(alias_fs(), "a.txt");
  ASSERT_TRUE(item) << item.error().message();
  ASSERT_TRUE(*item);
  EXPECT_EQ((*item)->path, "a.txt");
  EXPECT_EQ((*item)->name, "a.txt");
  EXPECT_EQ((*item)->size, 5);
  EXPECT_FALSE((*item)->is_dir);
  EXPECT_FALSE((*item)->mod_time.empty());
  EXPECT_TRUE((*item)->hashes.empty());
  EXPECT_EQ(posted_params("operations/stat"), R"({"fs":"alias:","remote":"a.txt"})");

  auto missing = client().stat(alias_fs(), "nope.txt");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(*missing);
}

// The digests are those of "hello", the content of "a.txt". The third argument travels as
// "_config", beside the method's own params, while the wish for hashes goes into "opt".
TEST_F(RcMethodsTest, StatWithHashAsksForHashes) {
  auto item = client().stat_with_hash(alias_fs(), "a.txt", Json{{"Checkers", 2}});
  ASSERT_TRUE(item && *item);
  EXPECT_EQ((*item)->hashes.at("md5"), "5d41402abc4b2a76b9719d911017c592");
  EXPECT_EQ((*item)->hashes.at("sha1"), "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d");
  EXPECT_EQ(posted_params("operations/stat"),
            R"({"_config":{"Checkers":2},"fs":"alias:","opt":{"showHash":true},"remote":"a.txt"})");
}

// Both methods post to operations/list, and only the first asks for recursion. Paths count from
// the root of the fs even when a folder is listed, hence "dir/b.txt" and not "b.txt".
TEST_F(RcMethodsTest, ListWalksTheTreeAndListDirOneFolder) {
  auto tree = client().list(alias_fs(), "");
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_THAT(paths_of(*tree), ElementsAre("a.txt", "dir/", "dir/b.txt"));
  EXPECT_EQ(posted_params("operations/list"), R"({"fs":"alias:","opt":{"recurse":true},"remote":""})");

  auto folder = client().list_dir(alias_fs(), "dir");
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_THAT(paths_of(*folder), ElementsAre("dir/b.txt"));
  auto top = client().list_dir(alias_fs(), "");
  ASSERT_TRUE(top);
  EXPECT_THAT(paths_of(*top), ElementsAre("a.txt", "dir/"));
}

// The items arrive through the callback, and the result only says whether the listing succeeded.
// Naming one hash type must set both "showHash" and "hashTypes".
TEST_F(RcMethodsTest, ListEachGivesEveryFileTheOneHashTypeAsked) {
  std::vector<ListItem> items;
  auto listed = client().list_each(alias_fs(), "", ListRequest{true, "md5"},
                                   [&](ListItem&& item) { items.push_back(std::move(item)); });
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_THAT(paths_of(items), ElementsAre("a.txt", "dir/", "dir/b.txt"));
  EXPECT_EQ(posted_params("operations/list"),
            R"({"fs":"alias:","opt":{"hashTypes":["md5"],"recurse":true,"showHash":true},"remote":""})");
  // Exactly one hash shows that the type filter took effect. Folders are skipped because they have
  // no content to hash.
  for (const ListItem& item : items) {
    if (item.is_dir) continue;
    EXPECT_EQ(item.hashes.size(), 1u) << item.path;
  }
  const auto a = std::find_if(items.begin(), items.end(), [](const ListItem& i) { return i.path == "a.txt"; });
  ASSERT_NE(a, items.end());
  EXPECT_EQ(a->hashes.at("md5"), "5d41402abc4b2a76b9719d911017c592");

  auto missing = client().list_each(alias_fs(), "no-such-folder", ListRequest{}, [](ListItem&&) {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), RcError::Kind::Api);
  EXPECT_THAT(missing.error().message(), HasSubstr("directory not found"));
}

// With "noMimeType" rclone omits the field, so reading an item must accept its absence and leave
// the string empty. The request must tell the reader which of the two cases applies.
TEST_F(RcMethodsTest, ListEachWithoutMimeTypesReadsItemsRcloneSendsWithoutThem) {
  std::vector<ListItem> items;
  auto listed =
      client().list_each(alias_fs(), "", ListRequest{.recurse = true, .hash_type = std::nullopt, .mime_types = false},
                         [&](ListItem&& item) { items.push_back(std::move(item)); });
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(posted_params("operations/list"),
            R"({"fs":"alias:","opt":{"noMimeType":true,"recurse":true},"remote":""})");
  EXPECT_THAT(paths_of(items), ElementsAre("a.txt", "dir/", "dir/b.txt"));
  for (const ListItem& item : items) EXPECT_EQ(item.mime_type, "") << item.path;

  // Asked for, the mime type stays required.
  items.clear();
  ASSERT_TRUE(client().list_each(alias_fs(), "", ListRequest{}, [&](ListItem&& item) { items.push_back(item); }));
  const auto a = std::find_if(items.begin(), items.end(), [](const ListItem& i) { return i.path == "a.txt"; });
  ASSERT_NE(a, items.end());
  EXPECT_NE(a->mime_type, "");
}

// A client whose second rclone is our own, in the test server's configuration.
RcClient own_lister_client(const testing::RcloneServer& rclone) {
  // The lambda keeps a reference to the server object, so that object must outlive the client
  // returned here.
  return RcClient(rclone.port(), rclone.user(), rclone.password(),
                  make_rc_channel(nullptr, [&rclone]() -> Result<platform::ProcessCommand, std::string> {
                    return rclone.rclone_command(2);
                  }));
}

// Two routes to the same listing must give equal items, hashes included, whichever process runs
// lsjson. The list_each() result serves as the reference.
TEST_F(RcMethodsTest, LsjsonEachListsWhatListEachListsRelativeToTheFolder) {
  // The inner folder has the same name as the outer one, so the prefix must be removed once only:
  // "dir/dir/c.txt" becomes "dir/c.txt".
  write_file(alias_root() / "dir" / "dir" / "c.txt", "ccc");
  const ListRequest hashed{.recurse = true, .hash_type = "md5", .mime_types = false};
  std::vector<ListItem> from_server;
  ASSERT_TRUE(
      client().list_each(alias_fs(), "dir", hashed, [&](ListItem&& item) { from_server.push_back(std::move(item)); }));
  // The server gives paths from the fs's root; the command from the folder.
  for (ListItem& item : from_server) item.path = item.path.substr(std::string("dir/").size());
  // Neither listing promises an order, so both are sorted by path before they are compared item by
  // item.
  const auto by_path = [](const ListItem& a, const ListItem& b) { return a.path < b.path; };
  std::sort(from_server.begin(), from_server.end(), by_path);

  const RcClient own = own_lister_client(*rclone_);
  // Without the configuration's password (a command line that never set it
  // up) no rclone of our own can start: the server lists.
  const RcClient cannot_start(rclone_->port(), rclone_->user(), rclone_->password(),
                              make_rc_channel(nullptr, []() -> Result<platform::ProcessCommand, std::string> {
                                return fail(std::string("rclone security is not initialized"));
                              }));
  for (const RcClient* lister : {&client(), &own, &cannot_start}) {
    SCOPED_TRACE(lister == &own ? "our own rclone" : "the server's command");
    std::vector<ListItem> streamed;
    // "Transfers" is accepted here but produces no flag in the expected arguments below, while
    // "TPSLimit" is passed on although its value is 0.
    const auto listed = lister->lsjson_each(
        alias_fs(), "dir", hashed, [&](ListItem&& item) { streamed.push_back(std::move(item)); },
        Json{{"Checkers", 2}, {"Transfers", 4}, {"TPSLimit", 0}});
    ASSERT_TRUE(listed) << listed.error().message();
    std::sort(streamed.begin(), streamed.end(), by_path);
    EXPECT_EQ(streamed, from_server);
    EXPECT_THAT(paths_of(streamed), ElementsAre("b.txt", "dir/", "dir/c.txt"));
  }
  EXPECT_FALSE(client().lists_in_own_process());
  const std::vector<std::string> lines = rc_lines();
  const auto commands = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("POST #") && line.find(" core/command ") != std::string::npos;
  });
  // The client with its own rclone must not post core/command. If it fell back to the server, the
  // count would be 3 even though its items were right.
  EXPECT_EQ(commands, 2) << "the plain client's and the one that cannot start rclone";
  EXPECT_EQ(posted_params("core/command"),
            R"({"arg":["--recursive","--hash-type=md5","--no-mimetype","--ask-password=false","--checkers=2",)"
            R"("--tpslimit=0","--","alias:dir"],"command":"lsjson","returnType":"STREAM_ONLY_STDOUT"})");
}

// Each case runs through the server's command and through our own process. Both must end as an Api
// error, though the texts differ.
TEST_F(RcMethodsTest, LsjsonEachFailsWhenTheCommandReportsAFailure) {
  struct Case {
    const char* name;
    std::string fs;
    std::string remote;
    const char* server_text;  // the server's command says little more than its exit status
    const char* own_text;     // our own process's failure ends with rclone's last error line
  };
  const Case cases[] = {
      // The failure comes after the listing's opening bracket, in the outcome.
      {"missing folder", alias_fs(), "no-such-folder", "exit status 3", "(exit code: 3): "},
      // The command fails before printing: the server answers with an error status.
      {"unknown remote", "no-such-remote:", "", "exit status 1", "(exit code: 1): "},
      // After "--" a path that reads like a flag is a path (without it, the
      // command would print its help and succeed).
      {"path like a flag", "", "--help", "exit status 3", "(exit code: 3): "},
  };
  const RcClient own = own_lister_client(*rclone_);
  for (const Case& c : cases) {
    // lists_in_own_process() tells the two clients apart, and with them the text to expect: the
    // server reports "exit status 3", our own process "(exit code: 3): " followed by more text.
    for (const RcClient* lister : {&client(), &own}) {
      SCOPED_TRACE(std::string(c.name) + (lister->lists_in_own_process() ? ", our own rclone" : ", the server's"));
      std::size_t items = 0;
      const auto listed = lister->lsjson_each(c.fs, c.remote, ListRequest{}, [&](ListItem&&) { ++items; });
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error().kind(), RcError::Kind::Api);
      EXPECT_THAT(listed.error().message(), HasSubstr(lister->lists_in_own_process() ? c.own_text : c.server_text));
      // A failed listing must not have handed over items, or a caller could take part of a folder
      // for the whole.
      EXPECT_EQ(items, 0u);
    }
  }
}

// These checks need no server. A remote ending in a colon is joined directly to the path, giving
// "gdrive:Backup/2024", while "/data" and "-R" get a slash between them. The path follows "--", so
// its leading dash is not read as a flag.
TEST(LsjsonArguments, FlagsForTheListingAndItsOptionsOrNone) {
  EXPECT_EQ(lsjson_arguments("gdrive:", "Backup/2024", ListRequest{}, std::nullopt),
            (std::vector<std::string>{"--recursive", "--ask-password=false", "--", "gdrive:Backup/2024"}));
  EXPECT_EQ(
      lsjson_arguments("/data", "-R", ListRequest{.recurse = false, .hash_type = std::nullopt, .mime_types = true},
                       Json{{"TPSLimitBurst", 3}}),
      (std::vector<std::string>{"--ask-password=false", "--tpslimit-burst=3", "--", "/data/-R"}));
  // An option the command has no flag for, or a value that is no number.
  EXPECT_EQ(lsjson_arguments("gdrive:", "", ListRequest{}, Json{{"UserAgent", "x"}}), std::nullopt);
  // The value must be a number, so text that would smuggle in a second flag gives no argument list
  // at all instead of a shortened one.
  EXPECT_EQ(lsjson_arguments("gdrive:", "", ListRequest{}, Json{{"Checkers", "8 --delete"}}), std::nullopt);
  // Options that are not a JSON object are refused too, unlike absent options, which the first
  // case accepts.
  EXPECT_EQ(lsjson_arguments("gdrive:", "", ListRequest{}, Json::array()), std::nullopt);
}

// Follows a copy from its start through polling to the statistics. "_async" makes the server
// answer at once with a job id, and "_group" gives the name under which the transfer is counted.
TEST_F(RcMethodsTest, CopyJobIsPolledToSuccessAndCountedInItsGroup) {
  write_file(local_fs() + "/src.txt", "copied content");
  auto job = client().copy_file(local_fs(), "src.txt", alias_fs(), "out/copied.txt", "batch-1");
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(posted_params("operations/copyfile"),
            R"({"_async":true,"_group":"batch-1","dstFs":"alias:","dstRemote":"out/copied.txt","srcFs":")" +
                local_fs() + R"(","srcRemote":"src.txt"})");

  // The copy may still be running when copy_file() returns, so the target is read only after this
  // wait: at most 30 seconds, polled every 20 ms.
  ASSERT_TRUE(client().wait_for_job(*job, 30s, 20ms));
  EXPECT_EQ(read_file(alias_root() / "out" / "copied.txt"), "copied content");

  auto info = client().job_status(*job);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->id, *job);
  EXPECT_TRUE(info->finished);
  EXPECT_TRUE(info->success);
  EXPECT_EQ(info->error, "");
  EXPECT_GE(info->duration, 0.0);

  // The figures cover the group alone: one transfer of 14 bytes, the length of "copied content".
  auto stats = client().core_stats("batch-1");
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->transfers, 1u);
  EXPECT_EQ(stats->bytes, 14u);
  EXPECT_EQ(stats->errors, 0u);
  EXPECT_EQ(posted_params("core/stats"), R"({"group":"batch-1"})");
}

// No group and an empty group are different requests: the first sends no key, the second sends
// "group" with an empty string.
TEST_F(RcMethodsTest, CoreStatsWithoutGroupSendsAnEmptyObject) {
  ASSERT_TRUE(client().core_stats());
  ASSERT_TRUE(client().core_stats(""));
  EXPECT_THAT(rc_lines(), ::testing::Contains("POST #1 core/stats params: {}"));
  EXPECT_THAT(rc_lines(), ::testing::Contains(R"(POST #2 core/stats params: {"group":""})"));
}

// The source must be gone as well as the target present, which tells a move from a copy. No group
// was given, so the params have no "_group".
TEST_F(RcMethodsTest, MoveJobMovesTheFile) {
  auto job = client().move_file(alias_fs(), "a.txt", alias_fs(), "moved/a.txt");
  ASSERT_TRUE(job) << job.error().message();
  ASSERT_TRUE(client().wait_for_job(*job, 30s, 20ms));
  EXPECT_FALSE(std::filesystem::exists(alias_root() / "a.txt"));
  EXPECT_EQ(read_file(alias_root() / "moved" / "a.txt"), "hello");
  EXPECT_EQ(posted_params("operations/movefile"),
            R"({"_async":true,"dstFs":"alias:","dstRemote":"moved/a.txt","srcFs":"alias:","srcRemote":"a.txt"})");
}

// Unlike copy_file() and move_file(), delete_file() waits for its job itself, so the file is gone
// when it returns.
TEST_F(RcMethodsTest, DeleteJobIsAwaitedAndAMissingFileFails) {
  ASSERT_TRUE(client().delete_file(alias_fs(), "dir/b.txt", std::nullopt, 20ms));
  EXPECT_FALSE(std::filesystem::exists(alias_root() / "dir" / "b.txt"));
  EXPECT_EQ(posted_params("operations/deletefile"), R"({"_async":true,"fs":"alias:","remote":"dir/b.txt"})");
  // The job was stopped once it had succeeded.
  EXPECT_THAT(rc_lines(), ::testing::Contains(HasSubstr("job/stop (void) params: {\"jobid\":")));

  // The same file is deleted a second time. The error has no HTTP status because it comes from the
  // job's outcome and not from a refused request.
  auto missing = client().delete_file(alias_fs(), "dir/b.txt", std::nullopt, 20ms);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "API error: object not found");
}

// Starting a job succeeds even when its source does not exist. The failure shows only on waiting,
// so a caller that checks just the first result would miss it.
TEST_F(RcMethodsTest, FailedJobIsReadFromASuccessfulReply) {
  auto job = client().copy_file(alias_fs(), "no-such-file", alias_fs(), "x");
  ASSERT_TRUE(job) << job.error().message();
  auto waited = client().wait_for_job(*job, 30s, 20ms);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind(), RcError::Kind::Api);
  EXPECT_THAT(waited.error().text(), HasSubstr("not found"));

  // The status call itself answered 200 with success:false.
  auto info = client().job_status(*job);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->finished);
  EXPECT_FALSE(info->success);
  // The waiting call passes on the job's own error text unchanged.
  EXPECT_EQ(info->error, waited.error().text());
  EXPECT_THAT(rc_lines(), ::testing::Contains(HasSubstr("job/status status: 200 OK")));
}

// A copy slowed by a bandwidth limit: still running while it is polled.
TEST_F(RcMethodsTest, RunningJobIsPolledWithItsSpreadAndStoppedAtTheDeadline) {
  // 2 MiB at 256 KiB per second take about eight seconds, well beyond the one second allowed
  // below. The limit has to be set before the copy starts.
  write_file(local_fs() + "/big.bin", std::string(2 * 1024 * 1024, 'x'));
  ASSERT_TRUE(client().set_bwlimit("256Ki"));
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> waits;  // guarded by mutex
  // This client has its own sleep function, which notes the wait asked for but sleeps just 100 ms.
  // Several polls thus fit into the one-second deadline although each asks for eight seconds or
  // more.
  RcClient recording(rclone_->port(), rclone_->user(), rclone_->password(), make_rc_channel(),
                     [&](std::chrono::milliseconds d) {
                       std::lock_guard lock(mutex);
                       waits.push_back(d);
                       std::this_thread::sleep_for(100ms);
                     });
  auto job = recording.copy_file(local_fs(), "big.bin", alias_fs(), "big.bin", "slow");
  ASSERT_TRUE(job) << job.error().message();

  // While it runs, the group's statistics list the transfer.
  std::optional<RcTransfer> seen;
  // The transfer may not be listed right after the start, and the list itself is optional, so up
  // to 50 attempts are made with 20 ms between them.
  for (int i = 0; i < 50 && !seen; ++i) {
    auto stats = client().core_stats("slow");
    ASSERT_TRUE(stats) << stats.error().message();
    if (stats->transferring && !stats->transferring->empty()) seen = stats->transferring->front();
    if (!seen) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->name, "big.bin");
  EXPECT_EQ(seen->size, 2u * 1024 * 1024);
  EXPECT_LE(seen->percentage, 100);

  // At least five waits of 8000 ms are expected within a timeout of one second, so the deadline
  // has to follow the time that really passes, not the sum of the waits requested.
  auto waited = recording.wait_for_job(*job, 1s, 8000ms);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), fmt::format("API error: Job {} timed out after 1s", *job));
  {
    std::lock_guard lock(mutex);
    ASSERT_GE(waits.size(), 5u);
    // The spread depends on the last digit of the job id: job 7 waits 8000 + 7 * 150 = 9050 ms. It
    // ranges from 0 to 1350 ms and stays the same for each poll of one job.
    for (auto w : waits) EXPECT_EQ(w, 8000ms + std::chrono::milliseconds((*job % 10) * 150));
  }
  EXPECT_THAT(rc_lines(),
              ::testing::Contains(::testing::EndsWith(fmt::format("job/stop (void) params: {{\"jobid\":{}}}", *job))));
  // Stopped, the job ends without copying the rest.
  for (int i = 0; i < 100; ++i) {
    // Stopping is not instant, so the status is polled until the job reports its end, for about
    // two seconds at most. A stopped job finishes without success.
    auto info = client().job_status(*job);
    ASSERT_TRUE(info);
    if (info->finished) {
      EXPECT_FALSE(info->success);
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  FAIL() << "the stopped job did not finish";
}

// Both sides are local folders and share several hashes. Here "quickxor" wins, and the SFTP test
// below gets "sha1" where "md5" is also shared, so the choice follows a preference.
TEST_F(RcMethodsTest, BestCommonHashOfTwoLocalFolders) {
  auto hash = best_common_hash(client(), alias_fs(), local_fs());
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_EQ(*hash, "quickxor");
  EXPECT_EQ(posted_params("operations/fsinfo"), R"({"fs":"alias:"})");

  auto broken = best_common_hash(client(), "nosuchremote:", local_fs());
  ASSERT_FALSE(broken);
  // Three requests in all: two for the pair that works and one for the broken pair, because a
  // failure on the first fs ends the search before the second is asked.
  const auto lines = rc_lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("POST") == 0 && l.find("fsinfo") != l.npos; }),
            3);
}

// Runs through the life of a remote on the live server: the new name must be usable for a listing,
// not just appear in the list, and must disappear again after deletion.
TEST_F(RcMethodsTest, RemotesAreListedCreatedAndDeleted) {
  auto remotes = client().list_remotes();
  ASSERT_TRUE(remotes) << remotes.error().message();
  EXPECT_THAT(*remotes, ::testing::UnorderedElementsAre("alias", "local"));

  const auto extra_root = rclone_->work_dir() / "extra";
  std::filesystem::create_directories(extra_root);
  write_file(extra_root / "e.txt", "e");
  // For the alias type, "remote" is the folder it points to, so "extra:" shows the content of
  // extra_root.
  ASSERT_TRUE(client().create_remote("extra", "alias", {{"remote", extra_root.string()}}));
  ASSERT_TRUE(client().clear_fs_cache());
  auto listed = client().list("extra:", "");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_THAT(paths_of(*listed), ElementsAre("e.txt"));
  EXPECT_THAT(*client().list_remotes(), ::testing::Contains("extra"));

  ASSERT_TRUE(client().delete_remote("extra"));
  EXPECT_THAT(*client().list_remotes(), ::testing::Not(::testing::Contains("extra")));
}

// The two halves of the rate are upload and download. 100Ki for upload is 100 * 1024 = 102400
// bytes per second, and the download stays unlimited. Calling the same method without a rate reads
// the setting back.
TEST_F(RcMethodsTest, BandwidthLimitIsSetAndReadBack) {
  ASSERT_TRUE(client().set_bwlimit("100Ki:off"));
  EXPECT_EQ(posted_params("core/bwlimit"), R"({"rate":"100Ki:off"})");
  auto current = client().call<Json>("core/bwlimit", Json::object());
  ASSERT_TRUE(current);
  EXPECT_EQ((*current)["rate"], "100Ki:off");
  EXPECT_EQ((*current)["bytesPerSecondTx"], 102400);
}

class SftpMethodsTest : public RcloneTest {
 protected:
  // Asks the base fixture for a server with an SFTP remote, which the other tests here do without.
  testing::RcloneServerOptions server_options() const override {
    testing::RcloneServerOptions options;
    options.with_sftp = true;
    return options;
  }
  static std::string sftp_fs() { return std::string(testing::kSftpRemote) + ":"; }
};

// Over SFTP just md5 and sha1 are offered, so the best hash shared with a local folder is limited
// to these two.
TEST_F(SftpMethodsTest, SftpOffersMd5AndSha1AndWholeSecondTimes) {
  write_file(rclone_->sftp_root() / "s.txt", "hello");
  auto hashes = client().fsinfo_hashes(sftp_fs());
  ASSERT_TRUE(hashes) << hashes.error().message();
  EXPECT_THAT(*hashes, ElementsAre("md5", "sha1"));

  auto best = best_common_hash(client(), sftp_fs(), local_fs());
  ASSERT_TRUE(best) << best.error().message();
  EXPECT_EQ(*best, "sha1");

  auto item = client().stat_with_hash(sftp_fs(), "s.txt");
  // The message first checks the outer result, because error() may only be read when the call
  // failed. A success without an item gets a text of its own.
  ASSERT_TRUE(item && *item) << (item ? "no item" : item.error().message());
  EXPECT_EQ((*item)->hashes.at("md5"), "5d41402abc4b2a76b9719d911017c592");
  EXPECT_EQ((*item)->hashes.at("sha1"), "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d");
  // regex_match() must cover the whole string, so a time with a fraction such as "12:00:00.5Z"
  // fails. The zone may be "Z" or an offset.
  EXPECT_TRUE(std::regex_match((*item)->mod_time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << (*item)->mod_time;
}

}  // namespace
}  // namespace tolvaren::sidecar
