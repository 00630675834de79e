/*
 * Picks the rclone program and publishes the choice through one process environment variable, so
 * no object or lock is shared. The search tries the program the variable already names, then a
 * list of files in order, and writes the first usable file back to the variable. A later
 * `rclone_command_path` call reads it there. When no file qualifies, the variable stays as it was
 * and commands fall back to the bare name "rclone".
 */
#include "sidecar/rclone_binary.h"

#include <cstdlib>

#include "platform_base/file_system.h"
#include "platform_base/process.h"
#include "sidecar/rclone_binary_internal.h"
#include "telemetry/logger.h"

namespace tolvaren::sidecar {
namespace {

constexpr std::string_view kTarget = "tolvaren_lib::sidecar::rclone_binary";

// An unset, empty or non-executable value all give none, so a stale override is passed over
// instead of being handed to a spawn. The search and `rclone_command_path` share this check and so
// agree on what counts.
std::optional<std::filesystem::path> override_path() {
  const char* value = std::getenv(kRclonePathVariable);
  if (!value || !*value) return std::nullopt;
  std::filesystem::path path(value);
  if (!detail::is_executable_file(path)) return std::nullopt;
  return path;
}

// Runs `program version` with no input and its output thrown away; true when
// it started and exited with code 0.
bool runs_version(const std::string& program) {
  auto child = platform::Process::spawn({.program = program, .args = {"version"}});
  if (!child) return false;
  auto ended = child->wait_with_output();
  return ended && ended->status.success();
}

}  // namespace

namespace detail {

bool is_executable_file(const std::filesystem::path& path) { return platform::is_executable_file(path); }

std::string format_candidate_list(const std::vector<std::filesystem::path>& candidates) {
  std::string out = "[";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    // Works byte by byte, so UTF-8 names pass unchanged. Escaping line breaks keeps the list on
    // one log line; a file named a"b is written as "a\"b".
    for (char c : candidates[i].string()) {
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += c;
      }
    }
    out += '"';
  }
  out += "]";
  return out;
}

std::vector<std::filesystem::path> placed_candidates(const std::optional<std::filesystem::path>& resource_folder) {
  if (!resource_folder) return {};
  return {*resource_folder / "binaries" / "linux" / "rclone", *resource_folder / "binaries" / "rclone",
          *resource_folder / "rclone"};
}

std::optional<std::filesystem::path> find_rclone_binary(const std::optional<std::filesystem::path>& resource_folder,
                                                        const std::vector<std::filesystem::path>& system_candidates,
                                                        const std::string& path_program) {
  if (auto path = override_path()) return path;

  std::vector<std::filesystem::path> candidates = placed_candidates(resource_folder);
  // Appended, not prepended: a program placed beside the application wins over a system one, since
  // the loop stops at the first hit.
  candidates.insert(candidates.end(), system_candidates.begin(), system_candidates.end());
  for (const auto& candidate : candidates) {
    telemetry::debug(kTarget, "Checking rclone candidate: {}", candidate.string());
    // Storing the hit overwrites a value that `override_path` rejected, so later commands use this
    // same file.
    if (is_executable_file(candidate)) {
      ::setenv(kRclonePathVariable, candidate.c_str(), 1);
      return candidate;
    }
  }

  // The probe only decides which message is logged; the result is none either way.
  if (runs_version(path_program)) {
    telemetry::info(kTarget, "No bundled rclone found; falling back to system rclone on PATH");
  } else {
    telemetry::error(kTarget, "No rclone binary found. Checked candidates: {}", format_candidate_list(candidates));
  }
  return std::nullopt;
}

}  // namespace detail

std::string rclone_command_path() {
  if (auto path = override_path()) return path->string();
  return "rclone";
}

std::optional<std::filesystem::path> find_rclone_binary(const std::optional<std::filesystem::path>& resource_folder) {
  // A system rclone is reached through the PATH, as "rclone": storing its path
  // would report it as a program placed beside the application.
  return detail::find_rclone_binary(resource_folder, {}, "rclone");
}

std::optional<std::filesystem::path> executable_resource_folder() {
  std::error_code ec;
  // The kernel's link names the running program whatever the working directory or the way it was
  // started.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path() / "resources";
}

}  // namespace tolvaren::sidecar
