// OAuth sign-in through rclone, end to end on loopback: rclone's real
// `authorize` against a fake provider, a fake browser that follows the sign-in
// page, the remote created in the application's own rclone; and a fake rclone
// for the ways a sign-in can fail. rclone's redirect always uses port 53682,
// so these tests never run in parallel with each other.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "command_test_support.h"
#include "commands/account_add.h"
#include "commands/accounts.h"
#include "commands/oauth_sign_in.h"
#include "commands/sync.h"
#include "sidecar/rclone_binary.h"
#include "test_support/child_process.h"
#include "test_support/fake_opener.h"
#include "test_support/log_capture.h"
#include "test_support/rclone_server.h"
#include "test_support/scoped_env.h"

namespace tolvaren::commands {
namespace {

using namespace std::chrono_literals;
using testing::can_listen_on;
using testing::CommandApp;
using testing::LogCapture;
using testing::PortReuse;
using testing::ScopedEnv;

// The tokens the end-to-end test expects back from the fake provider. They are distinctive, so a
// search of logs, the database and command lines finds only real leaks.
constexpr const char* kAccessToken = "FAKE-ACCESS-TOKEN-7c1d";
constexpr const char* kRefreshToken = "FAKE-REFRESH-TOKEN-94ab";

// A file that cannot be opened gives an empty string and no error. The polling loops rely on this
// for files not yet written and for processes that have just ended.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The fake provider and Graph (fake_oauth_server.py), on a port it picks.
class FakeProvider {
 public:
  // The server's output goes to a file named after the mode, so several modes can share one
  // folder. Its first line is the port, and the constructor returns only once that is known, so
  // url() is usable at once.
  explicit FakeProvider(testing::TempDir& dir, const std::string& graph_mode = "ok")
      : output_(dir / ("oauth-server-" + graph_mode + ".out")),
        server_({"python3", TOLVAREN_FAKE_OAUTH_SERVER, graph_mode}, {"PATH=" + std::string(std::getenv("PATH"))},
                std::nullopt, output_.string()) {
    // Python's start takes well over a second on a loaded machine: up to 30 s.
    for (int i = 0; i < 1200 && port_.empty(); ++i) {
      const auto text = read_text(output_);
      // The port is taken only when its line is complete; a partly written number would otherwise
      // be accepted.
      if (const auto end = text.find('\n'); end != std::string::npos) port_ = text.substr(0, end);
      if (port_.empty()) std::this_thread::sleep_for(25ms);
    }
    if (port_.empty()) throw std::runtime_error("fake OAuth server did not start: " + read_text(output_));
  }
  std::string url() const { return "http://127.0.0.1:" + port_; }

 private:
  // Declared before server_, whose start already needs this path.
  std::filesystem::path output_;
  testing::ChildProcess server_;
  std::string port_;
};

// The provider's endpoints for rclone's sign-in child, which inherits them.
struct ProviderEnvironment {
  // The backend is given in upper case, as rclone spells it in variable names: "DRIVE" sets
  // RCLONE_DRIVE_AUTH_URL and RCLONE_DRIVE_TOKEN_URL. The object must exist before the sign-in
  // starts, since a child gets its environment when it is started.
  ProviderEnvironment(const std::string& backend, const FakeProvider& provider)
      : auth("RCLONE_" + backend + "_AUTH_URL", provider.url() + "/auth"),
        token("RCLONE_" + backend + "_TOKEN_URL", provider.url() + "/token") {}
  ScopedEnv auth, token;
};

// Waits until rclone's sign-in child can listen on its fixed redirect port.
// The port lies in the kernel's range for port 0 and outgoing connections, so
// another test's server or connection may hold it for a while.
void wait_until_redirect_port_is_free() {
  const auto until = std::chrono::steady_clock::now() + 60s;
  // This only probes the port and does not reserve it, so call it directly before the sign-in.
  while (!can_listen_on(53682, PortReuse::AsServersBindIt)) {
    if (std::chrono::steady_clock::now() >= until) throw std::runtime_error("port 53682 stayed in use for 60 s");
    std::this_thread::sleep_for(100ms);
  }
}

// Collects, while it runs, every process command line that holds a token.
class CommandLineWatch {
 public:
  CommandLineWatch() : thread_([this] { run(); }) {}
  ~CommandLineWatch() { stop(); }
  // Joining comes before reading seen_, which is why the list needs no lock. The destructor calls
  // this again after an explicit stop and then finds nothing left to join.
  std::vector<std::string> stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return seen_;
  }

 private:
  // The watch samples about every 5 ms, so a process that lives shorter than one pass can be
  // missed. One that stays is recorded again on each pass.
  void run() {
    while (!done_) {
      if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
          const std::string name = entry->d_name;
          // Only names made of digits are processes; the other entries of /proc are skipped.
          if (name.find_first_not_of("0123456789") != std::string::npos) continue;
          const auto line = read_text("/proc/" + name + "/cmdline");
          if (line.find(kAccessToken) != std::string::npos || line.find(kRefreshToken) != std::string::npos)
            seen_.push_back(line);
        }
        ::closedir(proc);
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  std::atomic<bool> done_{false};
  std::vector<std::string> seen_;
  // Declared last, so the flag and the list exist before the thread starts to use them.
  std::thread thread_;
};

struct SignInApp : CommandApp {
  SignInApp() {
    // A constructor cannot use the fatal test assertions, so a failed start is thrown and ends the
    // test.
    if (auto started = ensure_rclone_running(sidecar()); !started) throw std::runtime_error(started.error());
    opener.fetch_addresses();
  }
  // The sign-in settings the next add reads (registered once, then changed).
  void use_oauth(OAuthSettings settings) {
    context().states.manage(std::make_shared<OAuthSettings>());
    *context().states.get<OAuthSettings>() = std::move(settings);
  }
  // Asks the running rclone for the remote instead of reading its file. A failed call is recorded
  // as a test failure and gives a null value.
  Json remote_config(const std::string& name) {
    auto config = app_rc().call<Json>("config/get", Json{{"name", name}});
    EXPECT_TRUE(config) << config.error().message();
    return config ? *config : Json();
  }
  testing::FakeOpener opener;
};

Json oauth_account(const std::string& provider, const std::string& remote) {
  return Json{{"provider", provider}, {"name", "Mine"}, {"rcloneRemoteName", remote}};
}

TEST(OAuthSignIn, DriveEndToEndStoresTheTokenOnlyInRclonesConfiguration) {
  SignInApp app;
  testing::TempDir dir;
  FakeProvider provider(dir);
  ProviderEnvironment env("DRIVE", provider);
  LogCapture logs;
  // The watch has to run before the command starts, so that it covers both the sign-in child and
  // the creation of the remote.
  CommandLineWatch watch;
  wait_until_redirect_port_is_free();
  auto added = app.client().invoke("account_add", oauth_account("drive", "gdrive"));
  const auto token_command_lines = watch.stop();
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ((*added)["provider"], "drive");
  EXPECT_EQ((*added)["rcloneRemoteName"], "gdrive");

  const Json config = app.remote_config("gdrive");
  EXPECT_EQ(config["type"], "drive");
  EXPECT_EQ(config["scope"], "drive");
  // The token is stored as JSON text inside a string value, so it has to be parsed a second time.
  const Json token = Json::parse(config["token"].get<std::string>());
  EXPECT_EQ(token["refresh_token"], kRefreshToken);
  EXPECT_EQ(token["access_token"], kAccessToken);

  EXPECT_TRUE(logs.contains("Running rclone authorize drive"));
  EXPECT_TRUE(logs.contains("Token captured, terminating rclone authorize process"));
  EXPECT_TRUE(logs.contains("Remote 'gdrive' created successfully"));
  const auto calls = app.opener.calls();
  // Other calls to the opener are allowed; one of them must have the sign-in page as its single
  // argument.
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const auto& call) {
    return call.size() == 1 && call[0].rfind("http://127.0.0.1:53682/auth?state=", 0) == 0;
  })) << "the browser was sent to rclone's sign-in page";
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.text.find(kAccessToken), std::string::npos) << record.text;
    EXPECT_EQ(record.text.find(kRefreshToken), std::string::npos) << record.text;
  }
  EXPECT_EQ(read_text(app.db().logs_db_path()).find(kAccessToken), std::string::npos);
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(token_command_lines.empty()) << token_command_lines.front();
}

struct GraphCase {
  std::string mode;
  std::optional<std::string> drive_id;
  std::string drive_type;
  std::string warning;  // empty when the lookup succeeds
};

TEST(OAuthSignIn, OneDriveGetsItsDriveFromGraphOrFallsBackToPersonal) {
  // A missing type alone keeps the drive id and falls back to "personal". The last three modes
  // yield no id at all, yet the account is still added and only a warning is logged.
  const std::vector<GraphCase> cases = {
      {"ok", "drive-42", "business", ""},
      {"ok-without-type", "drive-42", "personal", ""},
      {"without-id", std::nullopt, "personal", "Graph API response missing drive id"},
      {"unauthorized", std::nullopt, "personal", "Graph API error (401 Unauthorized): Access token is empty."},
      {"not-json", std::nullopt, "personal", "Failed to parse Graph API response: "},
  };
  SignInApp app;
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The provider, its environment and the log capture are made anew for each mode, so a line
    // logged for one case cannot satisfy the check of another.
    FakeProvider provider(dir, c.mode);
    ProviderEnvironment env("ONEDRIVE", provider);
    app.use_oauth(OAuthSettings{.graph_base_url = provider.url()});
    LogCapture logs;
    // The remotes all stay in the same rclone, so each case needs a name of its own.
    const std::string remote = "od-" + c.mode;
    wait_until_redirect_port_is_free();
    auto added = app.client().invoke("account_add", oauth_account("onedrive", remote));
    ASSERT_TRUE(added) << added.error();
    const Json config = app.remote_config(remote);
    EXPECT_EQ(config["type"], "onedrive");
    EXPECT_EQ(config["drive_type"], c.drive_type);
    if (c.drive_id) {
      EXPECT_EQ(config["drive_id"], *c.drive_id);
      EXPECT_TRUE(logs.contains("OneDrive drive discovered: id=" + *c.drive_id + ", type=" + c.drive_type));
    } else {
      EXPECT_FALSE(config.contains("drive_id"));
      EXPECT_TRUE(logs.contains("Failed to discover OneDrive drive: " + c.warning)) << c.warning;
      EXPECT_TRUE(logs.contains(". Will write config without drive_id."));
    }
  }
}

// A stand-in for rclone that behaves as the case says when asked to authorize.
class FakeRclone {
 public:
  explicit FakeRclone(const std::string& behaviour)
      : path_(dir_ / "rclone"), env_(sidecar::kRclonePathVariable, path_.string()) {
    // The script first writes its process id into a file beside itself, then does what the case
    // says. A behaviour that uses exec keeps that id, so "exec sleep 60" is still found under it.
    testing::write_file(path_, "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid\"\n" + behaviour + "\n");
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  }
  bool child_left_running() const {
    // Signal 0 sends nothing and only tests whether the process exists. An ended child that nobody
    // has waited for still exists for this test, so the sign-in must collect its child as well as
    // stop it. Without an id in the file the script never ran.
    const auto text = read_text(dir_ / "pid");
    if (text.empty()) return false;
    return ::kill(std::stoi(text), 0) == 0;
  }

 private:
  // The order matters: the path is formed from the folder, and the environment variable from the
  // path.
  testing::TempDir dir_;
  std::filesystem::path path_;
  ScopedEnv env_;
};

TEST(OAuthSignIn, FailuresOfTheSignInChildGiveTheirTextsAndLeaveNoChild) {
  struct Case {
    std::string name;
    std::string behaviour;
    std::string error;
  };
  // The first case prints valid JSON without an access token. The second prints a valid token
  // object, but over three lines, which shows that a token must stand on one line. The third
  // outlives the shortened wait; its message still speaks of 5 minutes, since the text does not
  // follow the setting.
  const std::vector<Case> cases = {
      {"no token line", "echo 'Please go to http://127.0.0.1:1/auth?state=x'\necho '{\"not\": \"it\"}'",
       "Could not extract token from OAuth response. Please try again."},
      {"token spread over lines", "echo '{'\necho '\"access_token\": \"a\"}'",
       "Could not extract token from OAuth response. Please try again."},
      {"never signs in", "exec sleep 60", "OAuth timed out after 5 minutes. Please try again."},
  };
  SignInApp app;
  app.use_oauth(OAuthSettings{.token_wait = 1500ms, .stderr_wait = 200ms});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRclone rclone(c.behaviour);
    // The name lengths 13, 23 and 14 differ, so every case asks for a different remote.
    auto answer = app.client().invoke("account_add", oauth_account("dropbox", "box-" + std::to_string(c.name.size())));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_FALSE(rclone.child_left_running());
  }
  // The one account was there before the loop; the three failed sign-ins added none.
  EXPECT_EQ(db::list_accounts(app.db())->size(), 1u);
}

// rclone names the redirect address to register (no page to show) and the
// sign-in page twice; one browser page opens, and what the log echoes of the
// child's lines keeps its state and tokens out.
TEST(OAuthSignIn, OnlyTheFirstSignInPageOpensAndTheEchoedLinesHoldNoSecrets) {
  SignInApp app;
  app.use_oauth(OAuthSettings{.token_wait = 3s, .stderr_wait = 1s});
  LogCapture logs;
  // All lines go to stderr. The access token among them is echoed but not accepted as the result,
  // so the sign-in fails as expected below. The final sleep keeps the child alive for a moment
  // after its last line.
  FakeRclone rclone(
      "echo 'NOTICE: Make sure your Redirect URL is set to \"http://127.0.0.1:53682/\" in your custom config.' >&2\n"
      "echo 'NOTICE: If your browser does not open automatically go to the following link: "
      "http://127.0.0.1:53682/auth?state=STATE-1f2e' >&2\n"
      "echo 'NOTICE: Log in and authorize rclone for access' >&2\n"
      "echo 'Please go to http://127.0.0.1:53682/auth?state=STATE-1f2e' >&2\n"
      "echo '{\"access_token\":\"ACCESS-9d\",\"expiry\":\"2031-01-01\"}' >&2\n"
      "sleep 0.5");
  auto answer = app.client().invoke("account_add", oauth_account("dropbox", "box-first"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(app.opener.calls(),
            (std::vector<std::vector<std::string>>{{"http://127.0.0.1:53682/auth?state=STATE-1f2e"}}));
  EXPECT_TRUE(logs.contains("rclone authorize stderr: Please go to http://127.0.0.1:53682/auth?state=<redacted>"));
  EXPECT_TRUE(logs.contains(R"(rclone authorize stderr: {"access_token":"<redacted>","expiry":"2031-01-01"})"));
  // The checks above show the redacted lines; this one makes sure that no other record holds the
  // raw values either.
  for (const char* secret : {"STATE-1f2e", "ACCESS-9d"}) EXPECT_FALSE(logs.contains(secret)) << secret;
}

TEST(OAuthSignIn, ACreationFailureAfterTheSignInIsTheUsersText) {
  SignInApp app;
  app.use_oauth(OAuthSettings{.token_wait = 5s});
  // The spaces around the JSON do not stop it from being accepted: the error checked below comes
  // from the later step of creating the remote.
  FakeRclone rclone(R"(echo '  {"access_token":"x","refresh_token":"y"}  ')");
  // With the application's rclone gone, the sign-in itself still succeeds through the script and
  // only the request to create the remote fails.
  app.kill_rclone();
  auto answer = app.client().invoke("account_add", oauth_account("box", "mybox"));
  ASSERT_FALSE(answer);
  // Only the start is compared, because the rest is the connection's own error text.
  EXPECT_EQ(answer.error().rfind("Failed to create remote: Connection error: ", 0), 0u) << answer.error();
}

TEST(OAuthSignIn, TheSignInAddressIsTheFirstHttpThenHttpsUpToWhiteSpace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Please go to the following link: http://127.0.0.1:53682/auth?state=a b", "http://127.0.0.1:53682/auth?state=a"},
      {"see https://x.example/a and http://127.0.0.1/b", "http://127.0.0.1/b"},
      {"open https://x.example/path?x=1&y=2", "https://x.example/path?x=1&y=2"},
      {"no address here", ""},
      {"tab\thttp://h/\tafter", "http://h/"},
  };
  // An http address wins even when an https one stands before it, as in the second case; https is
  // used only when the line has no http address. A tab ends an address just as a space does, and a
  // line without one gives an empty string.
  for (const auto& [line, address] : cases) EXPECT_EQ(find_sign_in_address(line), address) << line;
}

}  // namespace
}  // namespace tolvaren::commands
