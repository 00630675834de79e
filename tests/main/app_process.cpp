/*
 * Inspects processes through /proc for the tests of the built program. The parent and liveness
 * lookups share one parser of the stat file. A file that cannot be opened reads as empty text, so
 * a process that ends midway is passed over.
 */
#include "main/app_process.h"

#include <fstream>
#include <sstream>
#include <thread>

namespace tolvaren::testing {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    // Tested only after a failed check, so `ready` runs at least once even with a zero limit.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

namespace {
// State and parent from /proc/<pid>/stat; none when the process is gone.
std::optional<std::pair<char, pid_t>> stat_of(const std::filesystem::path& process) {
  const std::string stat = read_text(process / "stat");
  // The name in parentheses may itself hold ')', so the last one counts: "7 (a) b) S 3" gives
  // state S and parent 3.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return std::make_pair(state, ppid);
}
}  // namespace

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = stat_of(entry.path());
    if (stat && stat->second == parent) found.push_back(std::stoi(name));
  }
  return found;
}

std::optional<pid_t> rclone_child_of(pid_t parent) {
  for (pid_t child : children_of(parent)) {
    // NUL bytes separate the arguments and std::string keeps them, so the search covers the whole
    // command line.
    if (read_text(std::filesystem::path("/proc") / std::to_string(child) / "cmdline").find("rcd") != std::string::npos)
      return child;
  }
  return std::nullopt;
}

bool process_alive(pid_t pid) {
  const auto stat = stat_of(std::filesystem::path("/proc") / std::to_string(pid));
  return stat && stat->first != 'Z';
}

}  // namespace tolvaren::testing
