#include "sidecar/listing_process.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <thread>

#include "platform_base/file_system.h"
#include "sidecar/list_stream.h"

namespace tolvaren::sidecar {
namespace {

// rclone's log line of an error: "2026/12/16 17:00:00 ERROR : path: reason".
constexpr std::string_view kErrorMark = " ERROR : ";
// Enough of the error output to name the failure, however much rclone writes.
constexpr std::size_t kKeptErrorText = 4096;

// The lister's error output, read to its end on a thread of its own so that
// the pipe never fills while the listing is read.
class ErrorOutput {
 public:
  explicit ErrorOutput(platform::UniqueFd stream)
      : reader_([this, fd = std::move(stream)] {
          std::array<char, 4096> buffer{};
          for (;;) {
            const auto n = platform::read_some(fd, buffer);
            if (!n || *n == 0) break;
            take(std::string_view(buffer.data(), *n));
          }
        }) {}
  ErrorOutput(const ErrorOutput&) = delete;
  ErrorOutput& operator=(const ErrorOutput&) = delete;
  ~ErrorOutput() { join(); }

  // Waits for the end of the output (the process has ended, or closed it).
  void join() {
    if (reader_.joinable()) reader_.join();
  }
  bool logged_an_error() const { return logged_an_error_; }
  // The last non-empty line written.
  std::string last_line() const {
    std::string_view text = tail_;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    const auto start = text.rfind('\n');
    return std::string(start == std::string_view::npos ? text : text.substr(start + 1));
  }

 private:
  void take(std::string_view piece) {
    tail_.append(piece);
    // A mark cut across two reads is found in the joined text.
    if (tail_.find(kErrorMark) != std::string::npos) logged_an_error_ = true;
    if (tail_.size() > 2 * kKeptErrorText) tail_.erase(0, tail_.size() - kKeptErrorText);
  }

  std::string tail_;
  bool logged_an_error_ = false;
  std::thread reader_;  // last: it starts once the rest is there
};

// The started lister: ended and reaped on every way out, killed when the
// listing is left before it has ended.
class Lister {
 public:
  explicit Lister(platform::Process process)
      : process_(std::move(process)), output_(process_.take_stdout()), errors_(process_.take_stderr()) {}
  Lister(const Lister&) = delete;
  Lister& operator=(const Lister&) = delete;
  ~Lister() {
    if (status_) return;
    (void)process_.kill();
    (void)process_.wait();
    errors_.join();
  }

  const platform::UniqueFd& output() const { return output_; }
  // Waits for the end, once the whole output has been read.
  Result<platform::ExitStatus, std::string> wait() {
    auto status = process_.wait();
    if (!status) return fail(std::move(status.error()));
    status_ = *status;
    errors_.join();
    return *status;
  }
  const ErrorOutput& errors() const { return errors_; }

 private:
  platform::Process process_;
  platform::UniqueFd output_;
  ErrorOutput errors_;
  std::optional<platform::ExitStatus> status_;
};

}  // namespace

void set_go_threads(platform::ProcessCommand& command, int threads) {
  std::erase_if(command.env, [](const auto& variable) { return variable.first == "GOMAXPROCS"; });
  command.env.emplace_back("GOMAXPROCS", std::to_string(threads));
}

Result<void, std::string> run_listing_process(platform::ProcessCommand command,
                                              const std::vector<std::string>& arguments, MimeTypeKey mime_type,
                                              const std::function<void(ListItem&&)>& on_item) {
  command.args.emplace_back("lsjson");
  command.args.insert(command.args.end(), arguments.begin(), arguments.end());
  command.stdin_mode = platform::Stdio::Null;
  command.stdout_mode = platform::Stdio::Pipe;
  command.stderr_mode = platform::Stdio::Pipe;
  auto spawned = platform::Process::spawn(command);
  if (!spawned) return fail("rclone lsjson could not be started: " + spawned.error());
  Lister lister(std::move(*spawned));

  ListItemStream stream(on_item, mime_type, ListingShape::ProgramOutput);
  // Large reads: the listing is most of what crosses the pipe.
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    const auto n = platform::read_some(lister.output(), buffer);
    if (!n) return fail("rclone lsjson printed no listing: its output could not be read: " + n.error().message());
    if (*n == 0) break;
    if (auto fed = stream.feed(std::string_view(buffer.data(), *n)); !fed) {
      return fail("rclone lsjson printed no listing: " + fed.error());
    }
  }
  const auto finished = stream.finish();
  auto status = lister.wait();
  if (!status) return fail("rclone lsjson could not be waited for: " + status.error());
  if (!status->success() || lister.errors().logged_an_error()) {
    return fail(fmt::format("rclone lsjson failed ({}): {}", status->text(), lister.errors().last_line()));
  }
  if (!finished) return fail("rclone lsjson printed no listing: " + finished.error());
  return {};
}

}  // namespace tolvaren::sidecar
