#include "cli/cli_process.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "platform/process.h"

namespace tolvaren::testing {

std::filesystem::path tolvaren_executable() { return TOLVAREN_EXECUTABLE; }

CliUser::CliUser() {
  std::filesystem::create_directories(home_);
  std::filesystem::create_directories(xdg_data_);
}

std::filesystem::path CliUser::data_folder() const { return xdg_data_ / "com.tolvaren.client"; }

std::shared_ptr<db::DbPool> CliUser::open_store() const {
  auto db = db::DbPool::open(data_folder());
  if (!db) throw std::runtime_error(db.error().message());
  return *db;
}

platform::ProcessCommand CliUser::command(const std::vector<std::string>& args,
                                          const std::filesystem::path& program) const {
  return platform::ProcessCommand{
      .program = (program.empty() ? tolvaren_executable() : program).string(),
      .args = args,
      .env = {{"HOME", home_.string()},
              {"XDG_DATA_HOME", xdg_data_.string()},
              {"XDG_CONFIG_HOME", config_home().string()},
              {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tolvaren-test-bus"}},
      .stdin_mode = platform::Stdio::Pipe,
      .stdout_mode = platform::Stdio::Pipe,
      .stderr_mode = platform::Stdio::Pipe,
  };
}

CliRun CliUser::run(const std::vector<std::string>& args, const std::optional<std::string>& input,
                    const std::filesystem::path& program) const {
  auto child = platform::Process::spawn(command(args, program));
  if (!child) {
    ADD_FAILURE() << "cannot start tolvaren: " << child.error();
    return {};
  }
  if (input) (void)child->write_stdin(*input);
  auto output = child->wait_with_output();
  if (!output) {
    ADD_FAILURE() << "cannot wait for tolvaren: " << output.error();
    return {};
  }
  return CliRun{output->status.code().value_or(-1), std::move(output->out), std::move(output->err)};
}

platform::Process CliUser::start(const std::vector<std::string>& args, const std::filesystem::path& output_file) const {
  auto cmd = command(args, {});
  cmd.stdin_mode = platform::Stdio::Null;
  cmd.stdout_mode = platform::Stdio::File;
  cmd.stderr_mode = platform::Stdio::File;
  cmd.output_file = output_file;
  auto child = platform::Process::spawn(cmd);
  if (!child) throw std::runtime_error("cannot start tolvaren: " + child.error());
  return std::move(*child);
}

bool CliUser::starts_desktop(const std::vector<std::string>& args) const {
  const auto link_file = data_folder() / ".tolvaren-ipc.json";
  std::filesystem::remove(link_file);
  auto cmd = command(args, {});
  cmd.stdout_mode = platform::Stdio::Null;
  cmd.stderr_mode = platform::Stdio::Null;
  auto child = platform::Process::spawn(cmd);
  if (!child) {
    ADD_FAILURE() << "cannot start tolvaren: " << child.error();
    return false;
  }
  // Set-up (rclone's probes, the databases) comes before the link file; a
  // loaded machine can take many seconds over it.
  bool started = false;
  for (int i = 0; i < 600 && !started; ++i) {
    started = std::filesystem::exists(link_file);
    if (auto ended = child->try_wait(); ended && *ended) break;
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  (void)child->terminate();
  auto ended = child->wait_for(std::chrono::seconds(20));
  if (!ended || !*ended) (void)child->kill();
  (void)child->wait();
  return started;
}

}  // namespace tolvaren::testing
