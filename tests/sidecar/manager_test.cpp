// The rclone supervisor against the real rclone, and against fake rclone
// programs that fail at once or never answer.
#include "sidecar/manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "config_security_fixture.h"
#include "db/settings.h"
#include "platform/loopback_port.h"
#include "platform_base/process.h"
#include "platform_base/unique_fd.h"
#include "sidecar/ipc_info.h"
#include "sidecar/rc_client.h"
#include "test_support/db_fixture.h"
#include "test_support/memory_credential_store.h"

namespace tolvaren::sidecar {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

// Drives SidecarManager through start, stop, restart and destruction, and judges the results from
// outside: /proc and ps show the child process, captured log lines show what the manager reported,
// and RcClient asks the server itself. The fixture prepares a config file, a database and the
// configuration password before each test; environment overrides choose the program to spawn, so
// they must be in place before start(). When a start fails, the manager no longer knows the pid,
// and the tests recover it from the log to prove that the child is gone. PortSquatter runs on its
// own thread to contest the port.
constexpr std::string_view kManagerTarget = "tolvaren_lib::sidecar::manager";

// A process that is gone has no such file, so the stream fails to open and the result is an empty
// string; callers read that as "no process" and not as an error. Binary mode keeps the NUL
// separators.
std::string read_proc(std::uint32_t pid, const char* what) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Takes text in which each entry ends with a NUL, as in /proc cmdline and environ: "a\0b\0" gives
// "a" and "b". Two NULs in a row give an empty entry, which keeps empty arguments visible, and a
// tail without a NUL is dropped.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  for (auto end = text.find('\0'); end != std::string::npos; end = text.find('\0', start)) {
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Splits at the first '=' alone, because values may hold more of them: "GODEBUG=asyncpreemptoff=1"
// becomes the key GODEBUG with the value "asyncpreemptoff=1". Lookups with [] on the result give
// an empty string for a variable that is not set, so absence has to be tested with count().
std::map<std::string, std::string> environment_of(std::uint32_t pid) {
  std::map<std::string, std::string> out;
  for (const auto& entry : split_nul(read_proc(pid, "environ"))) {
    const auto eq = entry.find('=');
    out[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  return out;
}

// Neither running nor left as a zombie.
bool alive(std::uint32_t pid) {
  const std::string stat = read_proc(pid, "stat");
  // The line reads "pid (name) S ...", and the name may itself contain ')'. The last ')' is
  // therefore the one that closes it, and the state letter stands two characters further on.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// The pids of this test process's children as `ps` lists them, `ps` itself
// left out.
std::vector<std::uint32_t> children_by_ps() {
  auto ps = platform::Process::spawn({.program = "ps",
                                      .args = {"-o", "pid=", "--ppid", std::to_string(::getpid())},
                                      .stdout_mode = platform::Stdio::Pipe});
  EXPECT_TRUE(ps) << ps.error();
  if (!ps) return {};
  // ps is itself a child of this process, so its own row appears in the output and has to be
  // recognised by its pid.
  const std::uint32_t own = ps->pid();
  auto out = ps->wait_with_output();
  EXPECT_TRUE(out) << out.error();
  std::vector<std::uint32_t> pids;
  std::istringstream in(out ? out->out : "");
  // Extraction stops at the end or at the first text that is not a number, so empty output gives
  // an empty list.
  for (std::uint32_t pid = 0; in >> pid;) {
    if (pid != own) pids.push_back(pid);
  }
  return pids;
}

// A child that has ended but was not waited for is still listed by ps. False therefore means
// reaped, which alive() cannot tell, since it counts a zombie as not alive.
bool has_child(std::uint32_t pid) {
  const auto pids = children_by_ps();
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// Checks the condition before the deadline, so it runs at least once even with a limit of zero.
// The steady clock keeps the limit right when the wall clock is changed during the wait.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The pid in the "rclone rcd started" line.
std::uint32_t started_pid(const LogCapture& logs) {
  // Returns the first match in log order, so after several starts in one capture it names the
  // earliest child. 0 stands for "no such line", and callers rule it out before they use the pid.
  for (const auto& line : logs.messages(std::string(kManagerTarget))) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"(rclone rcd started on port \d+ \(pid: (\d+)\))"))) {
      return static_cast<std::uint32_t>(std::stoul(m[1]));
    }
  }
  return 0;
}

// Whether any process's command line names `text`, as every local user can read it.
bool some_command_line_names(const std::string& text) {
  std::error_code ec;
  // Processes come and go during the walk, so the error_code forms are used: a failure ends the
  // loop instead of throwing into the thread that calls this.
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // /proc also holds entries that are not processes; this check also keeps std::stoul below from
    // throwing on such a name.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_proc(static_cast<std::uint32_t>(std::stoul(name)), "cmdline");
    // With the NULs turned into blanks, the search text may also span several arguments.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(text) != std::string::npos) return true;
  }
  return false;
}

// Another local process's listener on rclone's port, bound at once or the
// moment a command line names the port (before rclone, which takes a while
// to listen). It accepts every connection and keeps what each one sent.
class PortSquatter {
 public:
  enum class When { Now, OnceNamed };

  PortSquatter(std::uint16_t port, When when) : port_(port) {
    // Bound on the caller's thread, before the new thread exists, so bound() is settled once the
    // constructor returns. With OnceNamed it turns true later, if at all.
    if (when == When::Now) bind_port();
    thread_ = std::thread([this] { run(); });
  }
  // The flag must be set before the join, or run() would not end. The wait stays short because
  // poll() and recv() in run() both have time limits.
  ~PortSquatter() {
    stop_ = true;
    thread_.join();
  }

  bool bound() const { return bound_; }
  std::size_t connections() const { return connections_; }
  std::string received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void bind_port() {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 16) != 0) {
      // The local descriptor closes itself here and bound_ stays false, which is how run() and the
      // tests learn that the port was lost.
      return;
    }
    // The listener is stored before bound_ is raised, so whoever sees the flag set knows that the
    // port is held.
    listener_ = std::move(fd);
    bound_ = true;
  }

  void run() {
    const std::string named = "127.0.0.1:" + std::to_string(port_);
    while (!bound_ && !stop_) {
      if (some_command_line_names(named)) {
        bind_port();
        if (!bound_) return;  // rclone won the race
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    while (!stop_) {
      pollfd ready{listener_.get(), POLLIN, 0};
      // The 20 ms limit brings the loop back to stop_ even when nobody connects. A timeout gives 0
      // and an error -1, and both just lead to another round.
      if (::poll(&ready, 1, 20) <= 0) continue;
      platform::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection.valid()) continue;
      // Counted before any byte is read, so a client that connects and sends nothing still shows
      // up.
      ++connections_;
      // Without this limit a silent client would hold recv(), and with it the destructor's join,
      // for as long as it stayed connected. 200000 microseconds are 0.2 s.
      timeval wait{.tv_sec = 0, .tv_usec = 200000};
      ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      char buffer[4096];
      const ssize_t got = ::recv(connection.get(), buffer, sizeof buffer, 0);
      std::lock_guard lock(mutex_);
      if (got > 0) received_.append(buffer, static_cast<std::size_t>(got));
    }
  }

  const std::uint16_t port_;
  platform::UniqueFd listener_;  // set before the thread starts or by it alone
  // Written by the squatter's thread and read by the test's, hence atomic; the received text is no
  // single value and needs the mutex instead.
  std::atomic<bool> bound_{false};
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mutex_;
  std::string received_;  // guarded by mutex_
  std::thread thread_;
};

class SidecarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_file(config_, "[local]\ntype = local\n");
    // The password comes the production way; this rclone has no encryption
    // commands, so initialisation ends after its probe.
    ScopedEnv program(kRclonePathVariable, testing::test_rclone_program());
    auto done = security_run_.security.init(app_.path());
    ASSERT_TRUE(done) << done.error();
  }

  // The flag is set through a free function and outlives the test object, so a test that turns it
  // on would otherwise change what later tests in this process log.
  void TearDown() override { telemetry::set_debug_log_enabled(false); }

  // Checks every 50 ms, for as long as the production limit allows and a
  // loaded test machine may need.
  static SidecarTimings quick() {
    // 200 checks 50 ms apart give a start up to 10 s. A stop then has 5 s to end by itself and 2 s
    // more once it is forced.
    return {.readiness_interval = 50ms, .readiness_attempts = 200, .stop_wait = 5000ms, .force_stop_wait = 2000ms};
  }

  // Each call picks a free port of its own, while the credentials, the config file, the database
  // and the password are those of the fixture.
  std::unique_ptr<SidecarManager> make_manager(SidecarTimings timings = quick()) {
    return std::make_unique<SidecarManager>(user_, pass_, config_, db_.pool(), testing::free_loopback_port(),
                                            security_run_.security, make_rc_channel(), timings);
  }

  std::vector<std::string> manager_lines() const { return logs_.messages(std::string(kManagerTarget)); }
  std::size_t count(const std::string& text) const { return logs_.count(text); }

  // Members are built in this order and destroyed in reverse. config_ needs app_, and cache_env_
  // needs cache_, so those directories must come first. The log capture starts before SetUp() runs
  // and is the first member to go.
  TempDir app_{"tolvaren-app"};
  std::filesystem::path config_ = app_ / "rclone.conf";
  TempDir cache_{"tolvaren-rclone-cache"};
  ScopedEnv cache_env_{"RCLONE_CACHE_DIR", cache_.path().string()};
  ScopedEnv rclone_{kRclonePathVariable, testing::test_rclone_program()};
  testing::TestDb db_;
  SecurityRun security_run_{std::make_shared<testing::MemoryCredentialStore>()};
  const std::string user_ = "rc-user-" + std::to_string(::getpid());
  // A distinctive value, so that a search for it in a command line cannot match by chance.
  const std::string pass_ = "rc-pass-d1f0c7e2-5b1a-4c7e-9f3a-2a6b8c9d0e1f";
  LogCapture logs_;
};

TEST_F(SidecarTest, RealRcloneWithoutEncryptionCommandsOnlyWarns) {
  // SetUp() has already initialised one security object, so a fresh capture is needed for the
  // count of 1 to cover this second initialisation alone.
  LogCapture logs;
  SecurityRun run(std::make_shared<testing::MemoryCredentialStore>());
  ASSERT_TRUE(run.security.init(app_.path()));
  EXPECT_EQ(logs.count("This rclone build does not support `config encryption` commands; skipping encrypted-config "
                       "enforcement"),
            1u);
  EXPECT_TRUE(run.security.password());
  // The plain text file must come through unchanged, byte for byte: a password was obtained, yet
  // nothing was encrypted.
  EXPECT_EQ(testing::read_file(config_), "[local]\ntype = local\n");
}

TEST_F(SidecarTest, StartsTheServerWithItsArgumentsAndEnvironmentAndStopsIt) {
  auto manager = make_manager(SidecarTimings{});  // the production timings
  ASSERT_TRUE(manager->start()) << logs_.messages().back();
  const std::uint32_t pid = manager->pid().value();
  EXPECT_TRUE(manager->is_running());

  const std::vector<std::string> expected_args{testing::test_rclone_program(),
                                               "--ask-password=false",
                                               "rcd",
                                               "--rc-addr",
                                               "127.0.0.1:" + std::to_string(manager->port()),
                                               "--rc-job-expire-interval",
                                               "2s",
                                               "--rc-job-expire-duration",
                                               "20s",
                                               "--log-level",
                                               "INFO",
                                               "--stats",
                                               "0",
                                               "--use-mmap",
                                               "--config",
                                               config_.string()};
  const std::string cmdline = read_proc(pid, "cmdline");
  // The whole vector is compared, so an added, missing or reordered argument fails here; the
  // program path comes first as argv[0].
  EXPECT_EQ(split_nul(cmdline), expected_args);
  // Command lines can be read by other local users, so both passwords must travel in the
  // environment, which is checked next.
  EXPECT_EQ(cmdline.find(pass_), std::string::npos) << "the password is not on the command line";
  EXPECT_EQ(cmdline.find(security_run_.security.password().value()), std::string::npos);

  auto env = environment_of(pid);
  EXPECT_EQ(env["RCLONE_RC_USER"], user_);
  EXPECT_EQ(env["RCLONE_RC_PASS"], pass_);
  EXPECT_EQ(env["RCLONE_CONFIG_PASS"], security_run_.security.password().value());
  EXPECT_EQ(env["GOGC"], "100");
  EXPECT_EQ(env["GOMEMLIMIT"], "150MiB");
  EXPECT_EQ(env["GODEBUG"], "asyncpreemptoff=1");
  EXPECT_EQ(env["GOMAXPROCS"], "1");
  EXPECT_EQ(env["RCLONE_CACHE_DIR"], cache_.path().string()) << "the rest is inherited";
  EXPECT_EQ(env["RCLONE_CONFIG"], config_.string());
  {
    // A command the server runs finds the remotes of the server's own
    // (encrypted) config file, where a default config would know none.
    std::vector<std::string> listed;
    const auto done = RcClient(manager->port(), user_, pass_, make_rc_channel())
                          .lsjson_each("local:", cache_.path().string(),
                                       ListRequest{.recurse = false, .hash_type = std::nullopt, .mime_types = true},
                                       [&](ListItem&& item) { listed.push_back(item.path); });
    EXPECT_TRUE(done) << done.error().message();
  }
  {
    // So does a listing rclone of our own, beside the server with two Go
    // threads; its password stays off its command line.
    const RcloneCommandSource source = listing_command_source(security_run_.security, config_);
    // Calling the source builds the command without running it, so its environment and arguments
    // can be inspected before the listing below uses the same source.
    const auto command = source();
    ASSERT_TRUE(command) << command.error();
    std::map<std::string, std::string> lister_env(command->env.begin(), command->env.end());
    EXPECT_EQ(lister_env["GOMAXPROCS"], "2");
    EXPECT_EQ(lister_env["GOMEMLIMIT"], "150MiB");
    EXPECT_EQ(lister_env["RCLONE_CONFIG"], config_.string());
    EXPECT_EQ(lister_env["RCLONE_CONFIG_PASS"], security_run_.security.password().value());
    // The listing process does not serve the remote control interface, so it must not be handed
    // that password.
    EXPECT_EQ(lister_env.count("RCLONE_RC_PASS"), 0u);
    for (const std::string& arg : command->args)
      EXPECT_EQ(arg.find(security_run_.security.password().value()), std::string::npos);
    std::vector<std::string> listed;
    const auto done = RcClient(manager->port(), user_, pass_, make_rc_channel(nullptr, source))
                          .lsjson_each("local:", cache_.path().string(),
                                       ListRequest{.recurse = false, .hash_type = std::nullopt, .mime_types = true},
                                       [&](ListItem&& item) { listed.push_back(item.path); });
    EXPECT_TRUE(done) << done.error().message();
  }

  const std::string stat = read_proc(pid, "stat");
  // The first field after the name is number 3, the state. Reading on through field 19 leaves the
  // nice value in `field`; higher values mean lower priority, with 0 as the normal one.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 19; ++i) fields >> field;
  EXPECT_GE(std::stoi(field), 5) << "below normal priority";

  EXPECT_TRUE(RcClient(manager->port(), user_, pass_, make_rc_channel()).noop());
  // The refusal gives the success above its meaning: a server that let everyone in would pass the
  // first check as well.
  EXPECT_FALSE(RcClient(manager->port(), user_, "wrong", make_rc_channel()).noop()) << "the credentials are enforced";

  const auto lines = manager_lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "rclone rcd started on port " + std::to_string(manager->port()) + " (pid: " + std::to_string(pid) + ")");
  // The first check follows the first 500 ms sleep; a loaded machine may need
  // a few more rounds.
  std::smatch ready;
  ASSERT_TRUE(std::regex_match(lines[1], ready, std::regex(R"(rclone RC endpoint ready after ~(\d+)ms)"))) << lines[1];
  // The time is reported in whole rounds of the 500 ms production interval: 500 after one round,
  // 1000 after two, while 750 would mean that something else was counted.
  EXPECT_EQ(std::stoi(ready[1]) % 500, 0) << lines[1];
  EXPECT_GE(std::stoi(ready[1]), 500) << lines[1];
  EXPECT_EQ(lines[2], "Applied rclone bandwidth limit: off");

  // A second start spawns nothing.
  auto again = manager->start();
  // start() treats a running server as an error, whereas ensure_running() takes it as success and
  // keeps the same process. The unchanged pid, the single log line and the single child show that
  // neither call spawned another.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Failed to start rclone: rclone is already running");
  EXPECT_TRUE(manager->ensure_running());
  EXPECT_EQ(manager->pid(), pid);
  EXPECT_EQ(count("rclone rcd started"), 1u);
  EXPECT_EQ(children_by_ps(), std::vector<std::uint32_t>{pid});

  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(manager->stop());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(has_child(pid));
  const auto stopped = manager_lines();
  ASSERT_GE(stopped.size(), 5u);
  // Index 3 follows directly on the three start lines, so this also shows that the refused start
  // and ensure_running() wrote no line of their own under this target.
  EXPECT_EQ(stopped[3], "Stopping rclone process (pid: " + std::to_string(pid) + ")");
  EXPECT_TRUE(stopped[4].starts_with("rclone process exited with status: ")) << stopped[4];
  // Stopping must report the exit once, even though is_running(), stop() and the destructor may
  // all look at the same child.
  EXPECT_EQ(count("rclone process exited with status: "), 1u);
  EXPECT_FALSE(manager->is_running());
  EXPECT_EQ(manager->pid(), std::nullopt);
  EXPECT_EQ(manager->stop().error().message(), "rclone is not running");
}

TEST_F(SidecarTest, StoredBandwidthLimitsAreAppliedAfterTheStart) {
  // Stored before the start, because the limits are read and applied once the server is ready.
  // Only the upload side is set, so 100 gives "100Ki:off", with the upload first and the download
  // unlimited.
  ASSERT_TRUE(db::set_setting(db_.db(), "uploadLimitKBps", "100"));
  auto manager = make_manager();
  ASSERT_TRUE(manager->start());
  EXPECT_TRUE(logs_.contains("Applied rclone bandwidth limit: 100Ki:off"));
}

TEST_F(SidecarTest, RcloneKilledFromOutsideIsSeenAsStoppedAndStartedAgain) {
  auto manager = make_manager();
  ASSERT_TRUE(manager->start());
  const std::uint32_t first = manager->pid().value();
  ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
  siginfo_t info{};
  // Waits until the signal has taken effect but, through WNOWAIT, leaves the zombie in place.
  // Without the wait is_running() could still find a live process; without the flag this test
  // would take the exit status away from the manager.
  ASSERT_EQ(::waitid(P_PID, first, &info, WEXITED | WNOWAIT), 0) << "ended, left for the manager to reap";
  // pid() gives the stored value and does not look at the process. is_running() is the call that
  // notices the end, reaps the child and clears the pid, so the order of these checks matters.
  EXPECT_EQ(manager->pid(), first) << "not noticed yet";
  EXPECT_FALSE(manager->is_running());
  EXPECT_EQ(manager->pid(), std::nullopt);
  EXPECT_FALSE(has_child(first)) << "reaped";

  ASSERT_TRUE(manager->ensure_running());
  const std::uint32_t second = manager->pid().value();
  EXPECT_NE(second, first);
  // Requests sent while the first was gone may have reached someone else on
  // its port: the new server takes new credentials, which its clients follow.
  EXPECT_NE(manager->user(), user_);
  EXPECT_NE(manager->pass(), pass_);
  // The manager's channel carries the new credentials, while the client on the next line keeps the
  // old ones on the same port and must be refused.
  EXPECT_TRUE(RcClient(manager->channel()).noop());
  EXPECT_FALSE(RcClient(manager->port(), user_, pass_, make_rc_channel()).noop());
  ASSERT_TRUE(manager->stop());
}

TEST_F(SidecarTest, RestartStartsWhenStoppedAndReplacesARunningServer) {
  auto manager = make_manager();
  // With nothing running, restart() must behave as a plain start: the error that stop() gives for
  // a stopped server must not surface, and no stop is logged.
  ASSERT_TRUE(manager->restart());
  EXPECT_EQ(count("Stopping rclone process"), 0u);
  const std::uint32_t first = manager->pid().value();
  ASSERT_TRUE(manager->restart());
  const std::uint32_t second = manager->pid().value();
  EXPECT_NE(first, second);
  EXPECT_FALSE(alive(first));
  EXPECT_TRUE(RcClient(manager->channel()).noop());
}

TEST_F(SidecarTest, APortTakenByAnotherListenerIsSentNothingAndTheServerMovesToAPortOfItsOwn) {
  const struct {
    const char* name;
    PortSquatter::When when;
  } cases[] = {
      {"bound before the start", PortSquatter::When::Now},
      {"bound between the spawn and rclone's own bind", PortSquatter::When::OnceNamed},
  };
  // rclone waits half a second before it binds, so the second squatter wins.
  ScopedEnv slow(kRclonePathVariable, fixture_script("slow_rclone.sh"));
  // The slow script stands in as the rclone program, so the real one has to be passed to it in a
  // variable of its own.
  ScopedEnv real("SLOW_RCLONE_PROGRAM", testing::test_rclone_program());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Chosen here and not in make_manager(), because the squatter has to know the port that the
    // manager will try first.
    const std::uint16_t taken = testing::free_loopback_port();
    auto manager = std::make_unique<SidecarManager>(user_, pass_, config_, db_.pool(), taken, security_run_.security,
                                                    make_rc_channel(), quick());
    const auto link = app_ / "link.json";
    manager->keep_link_file(link);
    // Made before the start, so it can reach the server later only if the channel passes on the
    // new port and credentials.
    const RcClient follower(manager->channel());
    {
      // The squatter lives through the whole start and is gone at the end of this block, so the
      // checks after it concern the server alone.
      PortSquatter squatter(taken, c.when);
      const auto started = manager->start();
      ASSERT_TRUE(started) << started.error().message();
      // If the squatter had lost the race, zero connections would prove nothing.
      ASSERT_TRUE(squatter.bound());
      // Not even a connection is allowed: the manager has to find out who holds the port before it
      // talks to it, or the credentials could go to a stranger.
      EXPECT_EQ(squatter.connections(), 0u) << squatter.received();
    }
    const std::uint32_t pid = manager->pid().value();
    EXPECT_NE(manager->port(), taken);
    // Asks who holds the port instead of relying on an answer from it: the listener must belong to
    // the very child that the manager reports.
    EXPECT_EQ(platform::loopback_port_holder(manager->port(), pid), platform::PortHolder::Process);
    EXPECT_NE(manager->user(), user_);
    EXPECT_NE(manager->pass(), pass_);
    // Exactly one child may remain. This also holds in the second round, because the first round's
    // manager is destroyed when its loop body ends.
    EXPECT_EQ(children_by_ps(), std::vector<std::uint32_t>{pid}) << "the child on the taken port was stopped";
    EXPECT_TRUE(follower.noop());
    const auto written = read_ipc_info(link);
    ASSERT_TRUE(written) << written.error();
    // The file must follow the move: it holds the port and credentials now in use, not those given
    // to the constructor. The pid in it is that of this process, which owns the manager, and not
    // that of rclone.
    EXPECT_EQ(*written,
              (IpcInfo{manager->port(), manager->user(), manager->pass(), static_cast<std::uint32_t>(::getpid())}));
  }
}

TEST_F(SidecarTest, ErrorOutputReachesTheLogOnlyWhileTheDebugLogIsOn) {
  auto manager = make_manager();
  ASSERT_TRUE(manager->start());
  const RcClient client(manager->port(), user_, pass_, make_rc_channel());
  ASSERT_TRUE(client.set_bwlimit("off"));  // rclone logs "Bandwidth limit reset to unlimited"
  // rclone writes that line around its reply; give the reader a moment to
  // take it in while the flag is still off.
  std::this_thread::sleep_for(300ms);
  telemetry::set_debug_log_enabled(true);  // no restart needed
  ASSERT_TRUE(client.set_bwlimit("2M"));
  // The server's error output is read apart from the request, so the line may arrive after the
  // reply; hence the wait instead of a direct check.
  ASSERT_TRUE(eventually([&] { return logs_.contains("NOTICE: Bandwidth limit set to {2Mi 2Mi}"); }));
  const auto lines = logs_.messages("rclone_activity");
  ASSERT_FALSE(lines.empty());
  // Lines read while the flag was off must be dropped and not kept for later, so neither the
  // earlier reset nor the startup message may appear once it is on.
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with("[rclone] ")) << line;
    EXPECT_EQ(line.find("reset to unlimited"), std::string::npos) << "read while the flag was off: " << line;
    EXPECT_EQ(line.find("Serving remote control"), std::string::npos) << line;
  }
  EXPECT_TRUE(std::regex_match(lines.back(), std::regex(R"(\[rclone\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d NOTICE: )"
                                                        R"(Bandwidth limit set to \{2Mi 2Mi\})")))
      << lines.back();
  for (const auto& record : logs_.records()) {
    if (record.target == "rclone_activity") {
      // Rclone's own level stays in the text, as NOTICE does above, while the record itself is
      // written at Info.
      EXPECT_EQ(record.level, telemetry::Level::Info);
    }
  }
}

TEST_F(SidecarTest, DroppingTheManagerKillsRclone) {
  { auto idle = make_manager(); }
  // A manager that never started a server has nothing to kill, so its destructor must not claim
  // that it did.
  EXPECT_FALSE(logs_.contains("SidecarManager dropped"));
  auto manager = make_manager();
  ASSERT_TRUE(manager->start());
  const std::uint32_t pid = manager->pid().value();
  manager.reset();
  EXPECT_TRUE(logs_.contains("SidecarManager dropped: sent kill signal to rclone (last-resort cleanup)"));
  // Checked right after reset() with no waiting, so the destructor has to reap the child before it
  // returns; a kill signal alone could leave a zombie here.
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(has_child(pid));
}

TEST_F(SidecarTest, FakeRcloneThatExitsAtOnceFailsTheStartAndLeavesNothing) {
  ScopedEnv fake(kRclonePathVariable, fixture_script("fake_rclone_exit1.sh"));
  auto manager = make_manager();
  auto started = manager->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), SidecarError::Kind::StartFailed);
  EXPECT_EQ(started.error().message(),
            "Failed to start rclone: rclone exited unexpectedly during startup (status: exit code: 1)");
  // The failed start has cleared the manager's pid, so the log line is the remaining way to name
  // the child that must be gone.
  const std::uint32_t pid = started_pid(logs_);
  ASSERT_NE(pid, 0u);
  EXPECT_EQ(manager->pid(), std::nullopt);
  EXPECT_FALSE(manager->is_running());
  EXPECT_FALSE(has_child(pid));
  EXPECT_FALSE(alive(pid));
}

TEST_F(SidecarTest, FakeRcloneThatNeverAnswersIsStoppedAfterTheLastAttempt) {
  struct Case {
    bool ignores_termination;
    std::string last_line;
  };
  const Case cases[] = {
      {false, "rclone process exited with status: signal: 15 (SIGTERM)"},
      {true, "rclone process forcefully exited with status: signal: 9 (SIGKILL)"},
  };
  ScopedEnv fake(kRclonePathVariable, fixture_script("fake_rclone_silent.sh"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last_line);
    // One capture per case, so that started_pid() and the full comparison of lines below see
    // nothing of the case before.
    LogCapture logs;
    // Kept in an optional so that the variable is set for the second case alone yet lives until
    // the end of the round, past the start that has to inherit it.
    std::optional<ScopedEnv> ignore;
    if (c.ignores_termination) ignore.emplace("FAKE_RCLONE_IGNORE_TERM", "1");
    SidecarTimings timings = quick();
    // 20 attempts at 20 ms give the 400 ms named in the expected log line; a change to either
    // number must be carried over there.
    timings.readiness_interval = 20ms;
    timings.readiness_attempts = 20;
    // The child that ignores SIGTERM uses up this whole wait before SIGKILL follows, so a short
    // one keeps the test quick.
    timings.stop_wait = 200ms;
    auto manager = make_manager(timings);
    auto started = manager->start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "Failed to start rclone: rclone RC endpoint did not become ready in time");
    const std::uint32_t pid = started_pid(logs);
    ASSERT_NE(pid, 0u);
    auto lines = logs.messages(std::string(kManagerTarget));
    std::vector<std::string> expected{
        "rclone rcd started on port " + std::to_string(manager->port()) + " (pid: " + std::to_string(pid) + ")",
        "rclone RC endpoint did not become ready within 400ms; stopping process",
        "Stopping rclone process (pid: " + std::to_string(pid) + ")"};
    if (c.ignores_termination) expected.push_back("Timed out waiting for rclone to exit; forcing termination");
    expected.push_back(c.last_line);
    // Comparing the full list fixes the order too: the timeout is reported before the stop, and
    // the forced end is announced before its status.
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(manager->pid(), std::nullopt);
    EXPECT_FALSE(has_child(pid));
    EXPECT_FALSE(alive(pid));
  }
}

TEST_F(SidecarTest, StartWithoutTheConfigurationPasswordSpawnsNothing) {
  TempDir fake_log;
  ScopedEnv fake(kRclonePathVariable, fixture_script("fake_rclone_config.sh"));
  ScopedEnv log_env("FAKE_RCLONE_LOG", fake_log.path().string());
  // init() is never called on this object, so it has no password to give; the fixture's own
  // initialised one is left out of this test.
  SecurityRun uninitialised(std::make_shared<testing::MemoryCredentialStore>());
  SidecarManager manager(user_, pass_, config_, db_.pool(), testing::free_loopback_port(), uninitialised.security,
                         make_rc_channel(), quick());
  auto started = manager.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "Failed to start rclone: rclone security is not initialized");
  // The script records its calls in this file. An empty log and an empty child list together show
  // that the start was refused before anything was run.
  EXPECT_EQ(testing::read_file(fake_log / "calls"), "");
  EXPECT_EQ(children_by_ps(), std::vector<std::uint32_t>{});
  EXPECT_EQ(manager.pid(), std::nullopt);
}

TEST_F(SidecarTest, RcloneThatCannotBeFoundFailsTheSpawn) {
  TempDir empty;
  // Removes the fixture's override, so the program has to be looked up through PATH, which the
  // next line points at an empty directory.
  ScopedEnv no_override(kRclonePathVariable, std::nullopt);
  ScopedEnv path("PATH", empty.path().string());
  auto manager = make_manager();
  EXPECT_EQ(manager->start().error().message(),
            "Failed to start rclone: Failed to spawn rclone process: No such file or directory");
  EXPECT_FALSE(manager->is_running());
}

TEST(SidecarErrorText, KindsShowTheirTexts) {
  // Uses no fixture, since the texts depend on nothing but the kind and the detail passed in.
  // Other tests here compare these messages whole, so a changed prefix fails them as well.
  EXPECT_EQ(SidecarError::start_failed("x").message(), "Failed to start rclone: x");
  EXPECT_EQ(SidecarError::not_running().message(), "rclone is not running");
  EXPECT_EQ(SidecarError::stop_failed("y").message(), "Failed to stop rclone: y");
}

}  // namespace
}  // namespace tolvaren::sidecar
