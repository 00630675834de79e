// The child-process layer against real programs (sh, cat, sleep, ls).
#include "platform_base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace tolvaren::platform {
namespace {

using namespace std::chrono_literals;
using tolvaren::testing::ScopedEnv;
using tolvaren::testing::TempDir;

// The whole script is one argument after -c, so quotes, redirections and $ signs in it are read by
// sh and not by the layer under test.
ProcessCommand shell(const std::string& script) { return ProcessCommand{.program = "sh", .args = {"-c", script}}; }

// The nice value of a process, field 19 of /proc/PID/stat.
int nice_of(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Field 2, the program name in parentheses, may itself hold spaces and parentheses, so splitting
  // starts behind the last ')'. The +2 also skips the blank, which leaves the state, field 3, as
  // the first word.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  // Counting starts at 3 because that is the first field left; the seventeenth read leaves field
  // 19 in `field`.
  for (int i = 3; i <= 19; ++i) fields >> field;
  return std::stoi(field);
}

// Running or sleeping; a zombie waiting for its reaper counts as ended.
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  // A process that is gone leaves `stat` empty and `close` at npos, which must be ruled out first
  // because npos + 2 would wrap round to a small index. The state letter stands two characters
  // after the ')'.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

TEST(Process, CapturesBothStreamsAndTheExitCode) {
  auto out = run_captured(shell("printf 'to out'; printf 'to err' >&2; exit 3"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out, "to out");
  EXPECT_EQ(out->err, "to err");
  EXPECT_EQ(out->status, ExitStatus::exited(3));
  EXPECT_FALSE(out->status.success());
  EXPECT_EQ(out->status.text(), "exit code: 3");
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Both streams carry far more than the 64 KiB a Linux pipe holds by default, and stdout goes on
  // after stderr. A parent that read one stream to its end before the other would leave the child
  // blocked on a full pipe, and both would wait forever. Stdout adds up to 300000 + 100000 bytes.
  auto out = run_captured(shell("head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2; head -c 100000 /dev/zero"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out.size(), 400000u);
  EXPECT_EQ(out->err.size(), 200000u);
  EXPECT_TRUE(out->status.success());
}

TEST(Process, EnvironmentIsInheritedWithOverridesOnTop) {
  ScopedEnv inherited("TOLVAREN_TEST_INHERITED", "from parent");
  ScopedEnv replaced("TOLVAREN_TEST_REPLACED", "old");
  ProcessCommand command =
      shell("printf '%s|%s|%s' \"$TOLVAREN_TEST_INHERITED\" \"$TOLVAREN_TEST_REPLACED\" \"$NEW_ONE\"");
  // One name is given twice on purpose: the later entry must win over the earlier one, and both
  // over the parent's "old".
  command.env = {{"TOLVAREN_TEST_REPLACED", "first"}, {"NEW_ONE", "added"}, {"TOLVAREN_TEST_REPLACED", "last wins"}};
  auto out = run_captured(command);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out, "from parent|last wins|added");
  // A shell shows one value per name, so duplicates could hide behind the check above; env prints
  // each entry it was handed.
  auto env = run_captured(ProcessCommand{.program = "env", .env = command.env});
  ASSERT_TRUE(env);
  EXPECT_EQ(env->out.find("TOLVAREN_TEST_REPLACED=old"), std::string::npos);
  EXPECT_EQ(env->out.find("TOLVAREN_TEST_REPLACED=first"), std::string::npos) << "each name once";
}

TEST(Process, WithoutInheritingTheChildSeesOnlyItsOwnEnvironment) {
  ScopedEnv inherited("TOLVAREN_TEST_INHERITED", "from parent");
  // The absolute path needs no search, so PATH plays no part here. The exact comparison below
  // would also show a variable that the layer added by itself.
  auto env = run_captured(
      ProcessCommand{.program = "/usr/bin/env", .env = {{"ONLY_ONE", "here"}}, .inherit_environment = false});
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(env->out, "ONLY_ONE=here\n");
}

TEST(Process, OutputAndErrorAppendToOneFile) {
  TempDir dir;
  const auto log = dir / "child.log";
  tolvaren::testing::write_file(log, "earlier\n");
  // The two streams take turns, so each write has to land at the current end of the file. With
  // separate offsets and no appending, 'err' would overwrite the start of 'out '.
  ProcessCommand command = shell("printf 'out '; printf 'err' >&2; printf ' out again'");
  command.stdout_mode = Stdio::File;
  command.stderr_mode = Stdio::File;
  command.output_file = log;
  auto child = Process::spawn(command);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->wait(), ExitStatus::exited(0));
  EXPECT_EQ(tolvaren::testing::read_file(log), "earlier\nout err out again") << "appended, never truncated";

  // A new file is the user's alone; a stream not sent there stays apart.
  const auto fresh = dir / "fresh.log";
  // Assigning a new command also drops the modes and the output file set for the first child.
  command = shell("printf 'to file'; printf 'to pipe' >&2");
  command.stdout_mode = Stdio::File;
  command.stderr_mode = Stdio::Pipe;
  command.output_file = fresh;
  auto mixed = Process::spawn(command);
  ASSERT_TRUE(mixed) << mixed.error();
  auto out = mixed->wait_with_output();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->err, "to pipe");
  EXPECT_EQ(tolvaren::testing::read_file(fresh), "to file");
  // The mask keeps the nine permission bits, which must be exactly 0600: no access for group or
  // others.
  EXPECT_EQ(std::filesystem::status(fresh).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(Process, AnOutputFileThatCannotBeOpenedFailsTheStart) {
  TempDir dir;
  // The script leaves a file behind if it ever runs, so the missing file shows that the failure
  // came before the program started.
  ProcessCommand command = shell("touch " + (dir / "ran").string());
  command.stdout_mode = Stdio::File;
  // The folder `missing` does not exist and is not created for the caller, hence the error text
  // below.
  command.output_file = dir / "missing" / "child.log";
  auto child = Process::spawn(command);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "No such file or directory");
  // Gives a child that was started after all the time to create its file before the check.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(std::filesystem::exists(dir / "ran")) << "no child started";

  // Stdout no longer uses the file, so the refusal below can only come from the stdin mode.
  command.stdout_mode = Stdio::Null;
  command.stdin_mode = Stdio::File;  // a file is only ever written to
  command.output_file = dir / "input";
  auto reading = Process::spawn(command);
  ASSERT_FALSE(reading);
  EXPECT_EQ(reading.error(), "Invalid argument");
}

TEST(Process, ProgramsThatCannotStartFailWithTheSystemsText) {
  TempDir dir;
  tolvaren::testing::write_file(dir / "not-executable", "#!/bin/sh\n");
  struct Case {
    std::string program;
    std::string error;
  };
  // A bare name, a missing path, a file without the execute bit and a directory: spawn itself must
  // report each of them, instead of returning a child that exits at once. The system refuses to
  // execute a directory with the same error as a file without the right.
  const Case cases[] = {
      {"tolvaren-no-such-program", "No such file or directory"},
      {(dir / "missing").string(), "No such file or directory"},
      {(dir / "not-executable").string(), "Permission denied"},
      {dir.path().string(), "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto spawned = Process::spawn(ProcessCommand{.program = c.program});
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error(), c.error);
  }
}

TEST(Process, BareNamesAreFoundOnTheSearchPath) {
  TempDir dir;
  tolvaren::testing::write_file(dir / "tolvaren-hello", "#!/bin/sh\necho hello from $0\n");
  std::filesystem::permissions(dir / "tolvaren-hello", std::filesystem::perms::owner_all);
  // The temporary folder comes first on the path. The script prints $0, which for a script started
  // through its #! line is the path it was executed by, so the output proves where the name was
  // found.
  ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  auto out = run_captured(ProcessCommand{.program = "tolvaren-hello"});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out, "hello from " + (dir / "tolvaren-hello").string() + "\n");
}

TEST(Process, FindProgramResolvesNamesLikeSpawn) {
  TempDir dir;
  tolvaren::testing::write_file(dir / "tolvaren-hello", "#!/bin/sh\n");
  tolvaren::testing::write_file(dir / "tolvaren-not-executable", "#!/bin/sh\n");
  std::filesystem::permissions(dir / "tolvaren-hello", std::filesystem::perms::owner_all);
  ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  EXPECT_EQ(find_program("tolvaren-hello"), (dir / "tolvaren-hello").string());
  EXPECT_EQ(find_program("./relative/name"), "./relative/name") << "a path is taken as it is";
  // In a search a match without the execute bit is passed over, so the result is "not found" and
  // not the "Permission denied" that spawn gives for such a file named by its path.
  EXPECT_EQ(find_program("tolvaren-not-executable").error(), "No such file or directory");
  EXPECT_EQ(find_program("tolvaren-nowhere").error(), "No such file or directory");
}

TEST(Process, SignalsAreReportedAsText) {
  // $$ is the pid of the shell itself, so the direct child dies by the signal and has no exit code
  // to report; code() is empty then rather than some number.
  auto out = run_captured(shell("kill -KILL $$"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->status, ExitStatus::signaled(SIGKILL));
  EXPECT_EQ(out->status.text(), "signal: 9 (SIGKILL)");
  EXPECT_EQ(out->status.code(), std::nullopt);
  EXPECT_EQ(ExitStatus::signaled(SIGTERM).text(), "signal: 15 (SIGTERM)");
}

TEST(Process, StandardInputReachesTheChildAndClosingItEndsTheInput) {
  auto child = Process::spawn(ProcessCommand{
      .program = "cat", .stdin_mode = Stdio::Pipe, .stdout_mode = Stdio::Pipe, .stderr_mode = Stdio::Pipe});
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->write_stdin("first\n"));
  ASSERT_TRUE(child->write_stdin("second\n"));
  // Nothing here closes the child's input explicitly. Since cat ends only at the end of its input,
  // wait_with_output has to close the pipe, or this call would never return.
  auto out = child->wait_with_output();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out, "first\nsecond\n");
  EXPECT_TRUE(out->status.success());
}

TEST(Process, WritingToAChildThatClosedItsInputFailsWithoutASignal) {
  auto child = Process::spawn(ProcessCommand{.program = "true", .stdin_mode = Stdio::Pipe});
  ASSERT_TRUE(child) << child.error();
  // Waiting for the exit first makes sure that nobody reads the pipe any more; otherwise the write
  // could race with the child's end.
  ASSERT_TRUE(child->wait_for(5s).value());
  auto written = child->write_stdin(std::string(100000, 'x'));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Broken pipe");
  // A layer that blocks SIGPIPE around the write must also take the signal back out, or it would
  // strike as soon as it is unblocked. That is why the pending set is looked at and not only the
  // survival of the test.
  sigset_t pending;
  ::sigpending(&pending);
  EXPECT_FALSE(::sigismember(&pending, SIGPIPE)) << "no SIGPIPE left waiting either";
}

TEST(Process, WaitForGivesUpAtItsLimitAndTerminateEndsTheChild) {
  auto child = Process::spawn(ProcessCommand{.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(child) << child.error();
  // Two levels of result: the outer one tells whether the wait itself worked, the inner one is
  // empty while the child still runs.
  auto early = child->try_wait();
  ASSERT_TRUE(early);
  EXPECT_EQ(*early, std::nullopt);
  const auto before = std::chrono::steady_clock::now();
  auto waited = child->wait_for(50ms);
  ASSERT_TRUE(waited);
  EXPECT_EQ(*waited, std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);
  ASSERT_TRUE(child->terminate());
  auto ended = child->wait_for(5s);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->text(), "signal: 15 (SIGTERM)");
  // The kernel hands out an exit status once, so later calls can only answer from a stored copy.
  // The pid may be reused after the reaping, which is why kill() reports success without sending
  // anything.
  EXPECT_EQ(child->try_wait().value(), ended.value()) << "the status is remembered";
  EXPECT_TRUE(child->kill()) << "a reaped child is not signalled again";
  EXPECT_FALSE(alive(static_cast<pid_t>(child->pid())));
}

TEST(Process, BelowNormalPriorityLowersTheChildOnly) {
  // getpriority may return -1 as a valid nice value, so only errno, cleared beforehand, tells an
  // error from a result.
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  auto low = Process::spawn(ProcessCommand{.program = "sleep", .args = {"30"}, .below_normal_priority = true});
  auto normal = Process::spawn(ProcessCommand{.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(low && normal);
  // The child runs at nice 5 or at the parent's value if that is higher: a parent at 0 gives 5,
  // one at 10 gives 10. Raising the priority again would need privileges.
  EXPECT_EQ(nice_of(low->pid()), std::max(own, 5));
  EXPECT_EQ(nice_of(normal->pid()), own);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), own);
  (void)low->kill();
  (void)normal->kill();
  (void)low->wait_for(5s);
  (void)normal->wait_for(5s);
}

TEST(Process, ChildSeesOnlyItsThreeStandardDescriptors) {
  const int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 0);
  // The listing names the shell's own pid, so a descriptor passed on by the layer would show up as
  // a fourth line.
  auto out = run_captured(shell("ls /proc/$$/fd"));
  ::close(leaky);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out, "0\n1\n2\n");
}

TEST(Process, ChildOutlivesTheThreadThatStartedIt) {
  std::optional<Process> child;
  // On Linux a parent-death signal fires when the thread that created the child ends, not only
  // when the whole process does. A child tied to this short-lived thread would be killed right
  // after the join; the pause below gives such a signal time to arrive. The join also makes
  // `child` readable here without a lock.
  std::thread([&] {
    child.emplace(Process::spawn(ProcessCommand{.program = "sleep", .args = {"30"}}).value());
  }).join();
  std::this_thread::sleep_for(100ms);
  auto status = child->try_wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, std::nullopt) << "still running after its starting thread ended";
  (void)child->kill();
  (void)child->wait_for(5s);
}

TEST(Process, ChildDiesWithItsParent) {
  // The helper starts `sleep` through this layer, writes its pid to a file and
  // waits; once the helper is killed, the kernel must end the sleep as well.
  TempDir dir;
  const auto pid_file = dir / "grandchild.pid";
  auto helper = Process::spawn(ProcessCommand{.program = TOLVAREN_PROCESS_HELPER, .args = {pid_file.string()}});
  ASSERT_TRUE(helper) << helper.error();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  std::string text;
  // The helper writes a temporary file and renames it into place, so any text found here is the
  // complete pid. The loop counts on read_file giving an empty string while the file is missing.
  while ((text = tolvaren::testing::read_file(pid_file)).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_FALSE(text.empty());
  const pid_t grandchild = std::stoi(text);
  ASSERT_TRUE(alive(grandchild));
  // The helper does nothing but pause after writing the pid, so no code of its own ends the sleep.
  ASSERT_TRUE(helper->kill());
  ASSERT_TRUE(helper->wait_for(5s).value());
  // The helper being reaped does not mean that the grandchild is gone yet, so its end is polled
  // for with a fresh deadline. A zombie counts as ended, because the new parent may take its time
  // to reap it.
  deadline = std::chrono::steady_clock::now() + 5s;
  while (alive(grandchild) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(alive(grandchild));
}

}  // namespace
}  // namespace tolvaren::platform
