#pragma once
// The built `tolvaren` run as a real process, the way a user's shell runs it:
// a home folder and an XDG data folder of the test's own, and the system bus
// pointed nowhere so a sync's keep-awake hold never reaches the machine's
// logind.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "platform_base/process.h"
#include "sidecar/ipc_info.h"
#include "test_support/temp_dir.h"

namespace tolvaren::testing {

struct CliRun {
  int status = -1;  // -1 when a signal ended it
  std::string out;
  std::string err;
};

class CliUser {
 public:
  CliUser();

  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& xdg_data_home() const { return xdg_data_; }
  // $XDG_DATA_HOME/com.tolvaren.client, which the program resolves.
  std::filesystem::path data_folder() const;
  std::filesystem::path config_home() const { return home_ / ".config"; }
  // The databases of the data folder, as the program opens them; throws when
  // they cannot be opened.
  std::shared_ptr<db::DbPool> open_store() const;

  // Runs `program` (the built executable unless given) with `args`;
  // `input` is its standard input (none: empty, closed at once).
  CliRun run(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt,
             const std::filesystem::path& program = {}) const;
  // Starts `args` without waiting, standard output and error appended to
  // `output_file`, standard input closed; throws when it cannot start.
  platform::Process start(const std::vector<std::string>& args, const std::filesystem::path& output_file) const;
  // Whether `args` start the desktop application (it writes its link file for
  // the command line within a few seconds); it is then ended with SIGTERM.
  bool starts_desktop(const std::vector<std::string>& args) const;

 private:
  platform::ProcessCommand command(const std::vector<std::string>& args, const std::filesystem::path& program) const;

  TempDir dir_{"tolvaren-cli"};
  std::filesystem::path home_ = dir_ / "home";
  std::filesystem::path xdg_data_ = dir_ / "data";
};

// A stand-in for a running application: a process (run as `uid` when given)
// whose child listens on a loopback port, as the application's rclone does.
// Both end with the object.
class ListeningApp {
 public:
  explicit ListeningApp(std::optional<unsigned> uid = std::nullopt);
  ~ListeningApp();
  ListeningApp(const ListeningApp&) = delete;
  ListeningApp& operator=(const ListeningApp&) = delete;

  std::uint32_t pid() const { return static_cast<std::uint32_t>(app_); }
  std::uint32_t listener_pid() const { return static_cast<std::uint32_t>(listener_); }
  std::uint16_t port() const { return port_; }
  // Ends both processes; the pid then names no process.
  void end();

 private:
  int app_ = -1;
  int listener_ = -1;
  std::uint16_t port_ = 0;
};

// The link to a server this test process started itself: the test stands for
// the application, whose rclone is its own child.
sidecar::IpcInfo link_to_own_child(std::uint16_t port, std::string user, std::string pass);

// The link file's text for `port` and, when given, the application's `pid`.
std::string link_text(std::uint16_t port, std::optional<std::uint32_t> pid);

// The executable the build made.
std::filesystem::path tolvaren_executable();

}  // namespace tolvaren::testing
