/*
 * Runs one child from an argument list or a ready command and keeps it in an optional that stays
 * engaged until `wait` or `stop` empties it. From then on `running` answers false, `wait` answers
 * -1 and `stop` returns at once. The destructor goes through `stop`, so a test may end the child
 * by any of these ways, or by none.
 */
#include "test_support/child_process.h"

#include <stdexcept>

namespace tolvaren::testing {
namespace {

std::vector<std::pair<std::string, std::string>> variables(const std::vector<std::string>& env) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : env) {
    // Splits at the first '=' only: "A=b=c" gives A and "b=c". Without one, `equals` is npos, so
    // the whole entry becomes the name and the value is empty.
    const auto equals = entry.find('=');
    out.emplace_back(entry.substr(0, equals), equals == std::string::npos ? "" : entry.substr(equals + 1));
  }
  return out;
}

platform::ProcessCommand command_for(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                     bool with_input, const std::string& output_file) {
  // An empty `argv` throws std::out_of_range at `at(0)`, before `begin() + 1` is formed.
  return platform::ProcessCommand{
      .program = argv.at(0),
      .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
      .env = variables(env),
      .inherit_environment = false,
      .stdin_mode = with_input ? platform::Stdio::Pipe : platform::Stdio::Null,
      .stdout_mode = platform::Stdio::File,
      .stderr_mode = platform::Stdio::File,
      .output_file = output_file,
  };
}

}  // namespace

ChildProcess::ChildProcess(const platform::ProcessCommand& command, std::chrono::milliseconds stop_grace)
    : stop_grace_(stop_grace) {
  auto started = platform::Process::spawn(command);
  if (!started) throw std::runtime_error("cannot start " + command.program + ": " + started.error());
  process_.emplace(std::move(*started));
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::optional<std::string>& stdin_text, const std::string& output_file,
                           std::chrono::milliseconds stop_grace)
    : ChildProcess(command_for(argv, env, stdin_text.has_value(), output_file), stop_grace) {
  if (!stdin_text) return;
  auto fed = process_->write_stdin(*stdin_text);
  process_->close_stdin();
  // The delegated constructor has already finished, so this throw still runs the destructor, which
  // stops the child.
  if (!fed) throw std::runtime_error("cannot feed " + argv[0] + ": " + fed.error());
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running() {
  if (!process_) return false;
  auto ended = process_->try_wait();
  // A failed query counts as ended; only a successful one without a status means still running.
  return ended && !*ended;
}

int ChildProcess::wait() {
  if (!process_) return -1;
  auto status = process_->wait();
  process_.reset();
  return status ? status->code().value_or(-1) : -1;
}

void ChildProcess::stop() {
  if (!process_) return;
  (void)process_->terminate();
  auto ended = process_->wait_for(stop_grace_);
  // A failed wait is treated like an elapsed grace period: kill, then wait to reap.
  if (!ended || !*ended) {
    (void)process_->kill();
    (void)process_->wait();
  }
  process_.reset();
}

}  // namespace tolvaren::testing
