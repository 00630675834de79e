// The remote side of a plan comes from one listing, read as it arrives.
//
// A plan of a large pair lists the pair's folder through `rclone lsjson`, run
// by us (as the application does) or by the server, in safe mode with every
// remote file's hash. Over the same trees and baseline it must plan exactly
// what the server's own listing (operations/list) plans, and what asking
// rclone for each file's hash on its own plans: one fixture
// here gets listings without hashes (its transport strips the request for
// them, and rclone sends each item's mime type as it did before the listing
// asked it to leave that out), so every hash comes from a stat of its own,
// the road the listing replaces.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>

#include "common/json.h"
#include "sync_engine/planning/remote_listing.h"
#include "test_support/log_capture.h"
#include "test_support/sync_fixture.h"
#include "test_support/temp_dir.h"

namespace tolvaren::sync_engine {
namespace {

using tolvaren::testing::SyncFixture;
using tolvaren::testing::SyncFixtureOptions;

// Lets every call through, but asks no listing for hashes, nor to leave out
// the mime types.
class HashlessListings final : public sidecar::HttpTransport {
 public:
  Result<sidecar::HttpReply, std::string> post_json(const sidecar::HttpRequest& request) override {
    return real_->post_json(without_hashes(request));
  }
  Result<sidecar::HttpReply, std::string> post_json_streamed(const sidecar::HttpRequest& request,
                                                             const sidecar::BodySink& sink) override {
    return real_->post_json_streamed(without_hashes(request), sink);
  }

 private:
  static sidecar::HttpRequest without_hashes(sidecar::HttpRequest request) {
    Json params = Json::parse(request.json_body);
    if (request.url.ends_with("/operations/list")) {
      if (auto opt = params.find("opt"); opt != params.end()) {
        opt->erase("showHash");
        opt->erase("hashTypes");
        opt->erase("noMimeType");
      }
    } else if (request.url.ends_with("/core/command")) {
      Json kept = Json::array();
      for (const Json& arg : params["arg"]) {
        const std::string text = arg.get<std::string>();
        if (!text.starts_with("--hash-type=") && text != "--no-mimetype") kept.push_back(arg);
      }
      params["arg"] = kept;
    }
    request.json_body = params.dump();
    return request;
  }

  std::shared_ptr<sidecar::HttpTransport> real_ = sidecar::make_curl_transport();
};

// An rclone whose server runs no commands: every listing takes the server's
// own road.
class WithoutCommands final : public sidecar::HttpTransport {
 public:
  Result<sidecar::HttpReply, std::string> post_json(const sidecar::HttpRequest& request) override {
    if (request.url.ends_with("/core/command")) return refused();
    return real_->post_json(request);
  }
  Result<sidecar::HttpReply, std::string> post_json_streamed(const sidecar::HttpRequest& request,
                                                             const sidecar::BodySink& sink) override {
    if (!request.url.ends_with("/core/command")) return real_->post_json_streamed(request, sink);
    auto reply = refused();
    sink(reply.status, reply.body);
    reply.body.clear();
    return reply;
  }

 private:
  static sidecar::HttpReply refused() {
    return {404, R"({"error":"couldn't find method \"core/command\"","path":"core/command","status":404})",
            std::nullopt};
  }
  std::shared_ptr<sidecar::HttpTransport> real_ = sidecar::make_curl_transport();
};

struct Case {
  const char* name;
  bool sftp;
  const char* detection;
  bool baseline_remote_hashes;
};

std::chrono::system_clock::time_point at(int minutes) {
  return std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + std::chrono::minutes(minutes);
}

void local_at(SyncFixture& f, const std::string& rel, const std::string& content, int minutes) {
  f.write_local(rel, content);
  f.set_local_mtime(rel, at(minutes));
}

void remote_at(SyncFixture& f, const std::string& rel, const std::string& content, int minutes) {
  f.write_remote(rel, content);
  f.set_remote_mtime(rel, at(minutes));
}

void write_both_at(SyncFixture& f, const std::string& rel, const std::string& content, int minutes) {
  local_at(f, rel, content, minutes);
  remote_at(f, rel, content, minutes);
}

// The same history on any fixture: synced files, then edits on either side.
void build_history(SyncFixture& f, bool baseline_remote_hashes) {
  for (const char* rel : {"keep.txt", "edited-local.txt", "edited-remote.txt", "gone-local.txt", "gone-remote.txt",
                          "docs/moved-from.txt", "both-edited.txt", "same-size-remote.txt"}) {
    write_both_at(f, rel, fmt::format("synced content of {}", rel), 0);
  }
  f.seed_baseline(baseline_remote_hashes);
  write_both_at(f, "equal-unsynced.txt", "equal on both sides, never synced", 5);

  local_at(f, "edited-local.txt", "new local text", 10);
  remote_at(f, "edited-remote.txt", "new remote text", 10);
  f.remove_local("gone-local.txt");
  f.remove_remote("gone-remote.txt");
  f.rename_local("docs/moved-from.txt", "docs/moved-to.txt");
  local_at(f, "both-edited.txt", "local side of it", 20);
  remote_at(f, "both-edited.txt", "remote side of it!", 21);
  // Same size, same time: only a hash tells that the remote file changed.
  remote_at(f, "same-size-remote.txt", "SYNCED CONTENT OF same-size-remote.txt", 0);
  // A folder named like the pair's own: paths relative to the pair's folder
  // must keep it.
  remote_at(f, "Sync/new-remote-namesake.txt", "below a namesake folder", 35);
  write_both_at(f, "new-both-differ.txt", "one", 30);
  remote_at(f, "new-both-differ.txt", "two", 31);
  local_at(f, "new-local.txt", "only here", 40);
  remote_at(f, "new-remote.txt", "only there", 40);
}

std::vector<std::string> described(const char* kind, const std::vector<DiffEntry>& entries) {
  std::vector<std::string> out;
  for (const DiffEntry& e : entries) out.push_back(fmt::format("{} {}", kind, to_json(e).dump()));
  return out;
}

// Every entry of the plan with all its fields, and the conflicts it stored.
std::vector<std::string> plan_summary(const SyncPlan& plan) {
  std::vector<std::string> out;
  for (auto part : {described("create", plan.creates), described("update", plan.updates),
                    described("delete", plan.deletes), described("conflict", plan.conflicts)}) {
    out.insert(out.end(), part.begin(), part.end());
  }
  for (const std::string& path : plan.new_conflicts) out.push_back("stored conflict " + path);
  out.push_back(fmt::format("size {} guard {}", plan.total_size_bytes, plan.deletion_guard_triggered));
  std::sort(out.begin(), out.end());
  return out;
}

std::size_t calls_of(SyncFixture& f, const std::string& method) {
  const auto calls = f.faults().calls();
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), method));
}

class ListedHashes : public ::testing::TestWithParam<Case> {};

TEST_P(ListedHashes, PlanEqualsThePlanOfTheServersListingAndOfOneHashRequestPerFile) {
  const Case& c = GetParam();
  SyncFixture listed(SyncFixtureOptions{.sftp = c.sftp, .change_detection = c.detection, .streamed_listing_floor = 0});
  SyncFixture commanded(SyncFixtureOptions{
      .sftp = c.sftp, .change_detection = c.detection, .streamed_listing_floor = 0, .own_lister = false});
  SyncFixture server_listed(SyncFixtureOptions{.sftp = c.sftp,
                                               .change_detection = c.detection,
                                               .streamed_listing_floor = 0,
                                               .own_lister = false,
                                               .transport = std::make_shared<WithoutCommands>()});
  SyncFixture per_file(SyncFixtureOptions{.sftp = c.sftp,
                                          .change_detection = c.detection,
                                          .streamed_listing_floor = 0,
                                          .own_lister = false,
                                          .transport = std::make_shared<HashlessListings>()});
  for (SyncFixture* f : {&listed, &commanded, &server_listed, &per_file}) build_history(*f, c.baseline_remote_hashes);

  const std::size_t listed_stats_before = calls_of(listed, "operations/stat");
  const std::size_t server_lists_before = calls_of(listed, "operations/list");
  const auto from_listing = listed.plan();
  ASSERT_TRUE(from_listing) << from_listing.error().message();
  const std::size_t listed_stats = calls_of(listed, "operations/stat") - listed_stats_before;
  const std::size_t server_lists = calls_of(listed, "operations/list") - server_lists_before;
  const auto from_command = commanded.plan();
  ASSERT_TRUE(from_command) << from_command.error().message();
  const auto from_server = server_listed.plan();
  ASSERT_TRUE(from_server) << from_server.error().message();
  const std::size_t per_file_stats_before = calls_of(per_file, "operations/stat");
  const auto from_stats = per_file.plan();
  ASSERT_TRUE(from_stats) << from_stats.error().message();
  const std::size_t per_file_stats = calls_of(per_file, "operations/stat") - per_file_stats_before;
  EXPECT_EQ(plan_summary(*from_listing), plan_summary(*from_server));
  EXPECT_EQ(plan_summary(*from_command), plan_summary(*from_server));
  EXPECT_EQ(plan_summary(*from_listing), plan_summary(*from_stats));
  EXPECT_TRUE(testing::paths_of(from_listing->creates).contains("Sync/new-remote-namesake.txt"));

  const bool safe = std::string(c.detection) == "safe";
  // Our own rclone lists in both modes, the server lists nothing; the
  // server's command lists only in safe mode.
  EXPECT_EQ(calls_of(listed, "core/command"), 0u);
  EXPECT_EQ(server_lists, 0u);
  EXPECT_EQ(calls_of(commanded, "core/command") > 0, safe);
  // Planning itself looks at the pair's remote folder once; beyond that the
  // listing leaves no file to ask for.
  EXPECT_LE(listed_stats, 1u);
  if (safe) {
    // Without hashes in the listing the same plan needs a request per file.
    EXPECT_GE(per_file_stats, listed_stats + 8);
  } else {
    EXPECT_EQ(per_file_stats, listed_stats);
  }
  if (safe && c.baseline_remote_hashes) {
    // The remote change that keeps size and time is found only by its hash.
    EXPECT_TRUE(testing::paths_of(from_listing->updates).contains("same-size-remote.txt"));
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, ListedHashes,
                         ::testing::Values(Case{"AliasSafe", false, "safe", true},
                                           Case{"AliasSafeNoStoredHashes", false, "safe", false},
                                           Case{"AliasFast", false, "fast", true}, Case{"SftpSafe", true, "safe", true},
                                           Case{"SftpSafeNoStoredHashes", true, "safe", false},
                                           Case{"SftpFast", true, "fast", true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A listing that breaks off after some items, or whose command reports a
// failure after them: what it handed over is dropped, and the plan rests on
// the listing of the road that follows.
TEST(StreamedListing, ItemsOfAListingThatDidNotCompleteAreNotPlanned) {
  const std::string ghost =
      R"({"Path":"Sync/ghost.txt","Name":"ghost.txt","Size":5,"MimeType":"text/plain","ModTime":"2024-05-01T10:00:00Z","IsDir":false})";
  const std::string command_ghost =
      R"({"Path":"ghost.txt","Name":"ghost.txt","Size":5,"ModTime":"2024-05-01T10:00:00Z","IsDir":false})";
  struct CutCase {
    const char* name;
    const char* detection;
    const char* method;
    std::string body;
  };
  const CutCase cases[] = {
      {"server's listing cut short", "fast", "operations/list", R"({"list":[)" + ghost + R"(,{"Path":)"},
      {"command's output cut short", "safe", "core/command", "[\n" + command_ghost + ",\n{\"Path\":"},
      {"command's output without its outcome", "safe", "core/command", "[\n" + command_ghost + "\n]\n"},
      {"command reports a failure after items", "safe", "core/command",
       "[\n" + command_ghost + R"({"error":"exit status 2","path":"core/command","status":500})"},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFixture f(
        SyncFixtureOptions{.change_detection = c.detection, .streamed_listing_floor = 0, .own_lister = false});
    f.write_remote("real.txt", "really there");
    f.faults().answer_next_call(c.method, sidecar::HttpReply{200, c.body, std::nullopt});
    const auto plan = f.plan();
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(testing::paths_of(plan->creates), std::set<std::string>{"real.txt"});
    EXPECT_TRUE(f.faults().faults_used());
  }

  // Our own rclone, stood in for by a program that prints the ghost and then
  // fails one way or another.
  const std::string print_ghost = "printf '[\\n%s' '" + command_ghost + "'; ";
  const struct {
    const char* name;
    std::string script;
  } own_cases[] = {
      {"own rclone's output cut short", print_ghost + "printf ',\\n{\"Path\":'"},
      {"own rclone killed mid-output", print_ghost + "printf ',\\n'; kill -9 $$"},
      {"own rclone fails after its whole output", print_ghost + "printf '\\n]\\n'; exit 3"},
  };
  for (const auto& c : own_cases) {
    for (const char* detection : {"fast", "safe"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + detection);
      SyncFixture f(SyncFixtureOptions{
          .change_detection = detection,
          .streamed_listing_floor = 0,
          .lister = platform::ProcessCommand{.program = "/bin/sh", .args = {"-c", c.script, "fake-rclone"}}});
      f.write_remote("real.txt", "really there");
      const std::size_t server_lists = calls_of(f, "operations/list");
      const auto plan = f.plan();
      ASSERT_TRUE(plan) << plan.error().message();
      EXPECT_EQ(testing::paths_of(plan->creates), std::set<std::string>{"real.txt"});
      EXPECT_EQ(calls_of(f, "operations/list") - server_lists, 1u) << "the server listed the pair instead";
    }
  }
}

// Where the streamed listing fails, the plan fails with the error the
// server's own listing gives: rclone's text, not the command's exit status;
// and where the command lists something the server's listing would not, the
// plan is the server's.
struct FailureCase {
  const char* name;
  bool sftp;
  std::function<void(SyncFixture&)> break_remote;
};

class StreamedListingFailure : public ::testing::TestWithParam<FailureCase> {};

// The plan, or the error with the port of the fixture's own sftp server left out.
std::vector<std::string> outcome_of(const SyncResult<SyncPlan>& planned) {
  if (planned) return plan_summary(*planned);
  static const std::regex port(R"(127\.0\.0\.1:[0-9]+)");
  return {"failed: " + std::regex_replace(planned.error().message(), port, "127.0.0.1:<port>")};
}

TEST_P(StreamedListingFailure, EndsAsTheServersListingEnds) {
  const FailureCase& c = GetParam();
  // rclone retries a refused connection for some 20 s per request, long
  // enough for a busy machine to run a request into its time-out and fail it
  // with another text; one attempt fails the same way at once.
  const std::vector<std::pair<std::string, std::string>> one_attempt{{"RCLONE_LOW_LEVEL_RETRIES", "1"}};
  SyncFixture streamed(SyncFixtureOptions{.sftp = c.sftp, .streamed_listing_floor = 0, .rclone_env = one_attempt});
  SyncFixture server_listed(SyncFixtureOptions{.sftp = c.sftp,
                                               .streamed_listing_floor = 0,
                                               .own_lister = false,
                                               .rclone_env = one_attempt,
                                               .transport = std::make_shared<WithoutCommands>()});
  for (SyncFixture* f : {&streamed, &server_listed}) {
    f->write_both("a.txt", "synced");
    f->seed_baseline();
    c.break_remote(*f);
  }
  testing::LogCapture logs;
  const auto from_own_rclone = outcome_of(streamed.plan());
  EXPECT_TRUE(logs.contains("rclone lsjson failed")) << "our own rclone listed first";
  const auto from_server = outcome_of(server_listed.plan());
  EXPECT_EQ(from_own_rclone, from_server);
  for (const std::string& line : from_own_rclone) {
    EXPECT_EQ(line.find("rclone lsjson"), std::string::npos) << line;
    EXPECT_EQ(line.find("exit code"), std::string::npos) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Remotes, StreamedListingFailure,
    ::testing::Values(
        FailureCase{"AliasFolderMissing", false, [](SyncFixture& f) { std::filesystem::remove_all(f.remote_root()); }},
        FailureCase{"SftpFolderMissing", true, [](SyncFixture& f) { std::filesystem::remove_all(f.remote_root()); }},
        FailureCase{"SftpServerGone", true, [](SyncFixture& f) { f.rclone().stop_sftp(); }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The second rclone costs its start and, on an SFTP or cloud remote, a
// connection of its own: only a pair whose last sync saw many files takes it.
// The server's command gains a fast listing nothing, our own rclone halves it.
TEST(StreamedListing, OnlyAPairWithABaselineOfTheFloorIsListedByASecondRclone) {
  for (const bool own_lister : {true, false}) {
    SCOPED_TRACE(own_lister ? "our own rclone" : "the server's command");
    SyncFixture f(SyncFixtureOptions{.streamed_listing_floor = 3, .own_lister = own_lister});
    // Whether the pair was listed by a second rclone rather than by the server.
    const auto listed_by_second_rclone = [&f] {
      const std::size_t before = calls_of(f, "operations/list");
      EXPECT_TRUE(f.plan());
      return calls_of(f, "operations/list") == before;
    };
    f.write_both("a.txt", "a");
    f.write_both("b.txt", "b");
    EXPECT_FALSE(listed_by_second_rclone()) << "no baseline";
    f.seed_baseline();
    EXPECT_FALSE(listed_by_second_rclone()) << "a baseline of 2 files";
    f.write_both("c.txt", "c");
    f.seed_baseline();
    EXPECT_TRUE(listed_by_second_rclone()) << "a baseline of 3 files";
    f.update_pair([] {
      db::SyncPairUpdate fast;
      fast.change_detection = "fast";
      return fast;
    }());
    EXPECT_EQ(listed_by_second_rclone(), own_lister) << "the fast mode";
  }
}

// The listing of a large pair over a server that counts no requests is not
// throttled to the profile's ten a second (it made an unchanged re-plan of
// 35,000 files take minutes); a limit the user gave the pair still is.
TEST(StreamedListing, OnlyALimitTheUserSetThrottlesTheListingOfAServerWithoutQuota) {
  testing::TempDir scratch("tolvaren-lister-args");
  const std::filesystem::path args_file = scratch.path() / "args";
  SyncFixture f(SyncFixtureOptions{.sftp = true,
                                   .provider = "sftp",
                                   .change_detection = "fast",
                                   .streamed_listing_floor = 0,
                                   .lister_arguments_file = args_file});
  f.write_both("a.txt", "a");
  f.write_both("b/c.txt", "c");
  f.seed_baseline();
  const auto listing_arguments = [&] {
    std::filesystem::remove(args_file);
    const auto plan = f.plan();
    EXPECT_TRUE(plan) << plan.error().message();
    EXPECT_TRUE(plan && plan->creates.empty() && plan->updates.empty() && plan->deletes.empty());
    std::vector<std::string> tps;
    std::istringstream lines(testing::read_file(args_file));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("--tpslimit")) tps.push_back(line);
    }
    return tps;
  };
  EXPECT_EQ(listing_arguments(), std::vector<std::string>{"--tpslimit=0"}) << "the Balance profile's default";
  f.update_pair([] {
    db::SyncPairUpdate limited;
    limited.performance_profile = db::TriState<std::string>{std::string("custom")};
    limited.custom_tps_limit = db::TriState<std::int64_t>{std::int64_t{10}};
    return limited;
  }());
  EXPECT_EQ(listing_arguments(), std::vector<std::string>{"--tpslimit=10"}) << "the pair's own limit";
}

// rclone lsjson lists a file named as the folder as that one file, which
// looks like a folder holding one namesake file: either way the listing is
// the server's.
TEST(StreamedListing, AFileWhereTheFolderWasIsNotListedAsTheFolder) {
  for (const bool own_lister : {true, false}) {
    SCOPED_TRACE(own_lister ? "our own rclone" : "the server's command");
    SyncFixture f(SyncFixtureOptions{.own_lister = own_lister});
    f.write_remote("just-a-file", "a file where a folder is listed");
    f.write_remote("solo/solo", "a folder holding only its namesake");
    for (const std::string folder : {"Sync/just-a-file", "Sync/solo"}) {
      SCOPED_TRACE(folder);
      std::vector<std::string> outcomes;
      for (const bool streamed : {true, false}) {
        RemoteListingOptions listing;
        listing.hash_type = "md5";
        listing.streamed = streamed;
        const std::size_t commands_before = calls_of(f, "core/command");
        const auto side = list_remote_side(f.rc(), f.remote_fs(), folder, "", listing, IgnoreMatcher{});
        EXPECT_EQ(calls_of(f, "core/command") - commands_before, streamed && !own_lister ? 1u : 0u);
        std::string outcome = side ? "listed" : "failed: " + side.error().message();
        if (side) {
          for (const sidecar::ListItem& item : side->items) outcome += " " + item.path + " " + item.hashes.at("md5");
        }
        outcomes.push_back(outcome);
      }
      EXPECT_EQ(outcomes[0], outcomes[1]);
    }
  }
}

}  // namespace
}  // namespace tolvaren::sync_engine
