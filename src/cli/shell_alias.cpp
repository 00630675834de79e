/*
 * Writes a shell function that starts this executable into the bash and zsh profiles. The path is
 * quoted into one alias line first, so an unusable path fails before a profile is touched. Each
 * profile is then read, stripped of earlier alias lines and rewritten with the new one at its end.
 * The two profiles are handled independently, and one success is enough for the whole install to
 * succeed.
 */
#include "cli/shell_alias.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "common/text.h"
#include "common/utf8.h"
#include "platform/app_paths.h"
#include "platform_base/file_system.h"

namespace tolvaren::cli {
namespace {

// Used both to write the alias and to recognise it later. If either text changes, lines from
// earlier installs no longer match and stay in the profile.
constexpr std::string_view kAliasStart = "tolvaren() { '";
constexpr std::string_view kAliasEnd = "' \"$@\"; }";

bool is_alias_line(std::string_view line) {
  // The length test stops the two parts from sharing a quote. They take 14 and 9 characters, so a
  // 22-character line using one quote for both is rejected.
  return line.size() >= kAliasStart.size() + kAliasEnd.size() && line.starts_with(kAliasStart) &&
         line.ends_with(kAliasEnd);
}

bool is_marker_line(std::string_view line) { return trim_ascii_space(line) == kAliasMarkerLine; }

// The views point into text, which must outlive them. A final newline adds no empty line: "a\n"
// gives just "a".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Drops the carriage return of a CRLF ending, so such a profile is rewritten with plain
    // newlines.
    if (line.ends_with('\r') && end != std::string_view::npos) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The profile without what an earlier install wrote, then the marker and
// the alias at its end after an empty line.
std::string profile_with_alias(std::string_view old_text, const std::string& alias) {
  std::string text;
  const auto lines = split_lines(old_text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (is_marker_line(lines[i])) {
      // The alias below the marker is skipped together with it; a marker standing alone is dropped
      // too.
      if (i + 1 < lines.size() && is_alias_line(lines[i + 1])) ++i;
      continue;
    }
    if (is_alias_line(lines[i])) continue;
    // Ends every kept line with a newline, even a last line that had none, so the alias cannot be
    // joined to it.
    text.append(lines[i]).push_back('\n');
  }
  text += fmt::format("\n{}\n{}\n", kAliasMarkerLine, alias);
  return text;
}

// Truncates and writes in place (not through a moved temporary file), so
// that the profile keeps its links, owner and permissions.
Result<void, std::string> write_in_place(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushing brings out errors of buffered data while they can still be reported. Streams need not
  // set errno, hence the EIO fallback.
  if (out) out.flush();
  if (!out) return fail(std::string(std::strerror(errno != 0 ? errno : EIO)));
  return {};
}

}  // namespace

Result<std::string, std::string> alias_line(std::string_view executable) {
  std::string quoted;
  for (const char c : executable) {
    // The cast keeps UTF-8 bytes from 0x80 up out of this test; as signed chars they would be
    // negative and count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail(std::string("The executable path contains a line break or control character; no alias was written."));
    }
    if (c == '\'') {
      // Closes the quote, adds an escaped one and reopens: it's becomes it'\''s.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return fmt::format("{}{}{}", kAliasStart, quoted, kAliasEnd);
}

Result<std::string, std::string> install_shell_alias(const std::filesystem::path& home,
                                                     const std::filesystem::path& executable) {
  auto alias = alias_line(executable.string());
  if (!alias) return fail(alias.error());
  std::vector<std::string> messages;
  bool any_done = false;
  for (const char* name : {".bashrc", ".zshrc"}) {
    const std::filesystem::path profile = home / name;
    // Creates a profile only when the status query succeeded and found no file. A failed creation
    // is ignored here because the read below then decides.
    if (auto status = platform::file_status(profile); status && !*status) (void)write_in_place(profile, "");
    auto text = platform::read_whole_file(profile);
    // A profile that cannot be read or is not UTF-8 is left as it is and gets no line in the
    // report.
    if (!text || !is_valid_utf8(*text)) continue;
    if (text->find(*alias) != std::string::npos) {
      messages.push_back(fmt::format("Already up to date in {}", profile.string()));
      any_done = true;
      continue;
    }
    if (auto written = write_in_place(profile, profile_with_alias(*text, *alias)); !written) {
      messages.push_back(fmt::format("Failed to write {}: {}", profile.string(), written.error()));
      continue;
    }
    messages.push_back(fmt::format("Updated {}", profile.string()));
    any_done = true;
  }
  if (!any_done) {
    return fail(fmt::format("Could not write to shell profile. Add this manually to your shell profile:\n{}", *alias));
  }
  messages.emplace_back("Done! Restart your terminal (or run: source ~/.zshrc) to apply.");
  std::string report;
  for (const auto& message : messages) {
    if (!report.empty()) report += '\n';
    report += message;
  }
  return report;
}

Result<std::string, std::string> cli_install() {
  const auto executable = platform::executable_path();
  if (!executable) return fail(std::string("Failed to determine current executable path."));
  const auto home = platform::home_folder();
  if (!home) return fail(std::string("Could not determine home directory."));
  return install_shell_alias(*home, *executable);
}

Result<std::string, std::string> cli_get_exe_path() {
  const auto executable = platform::executable_path();
  if (!executable) return fail(std::string("Failed to determine executable path."));
  return lossy_utf8(executable->string());
}

}  // namespace tolvaren::cli
