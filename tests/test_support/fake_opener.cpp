#include "test_support/fake_opener.h"

#include <cstdlib>
#include <fstream>

namespace tolvaren::testing {

namespace {

std::string path_with_first(const std::filesystem::path& folder) {
  const char* old = std::getenv("PATH");
  return folder.string() + (old && *old ? ":" + std::string(old) : "");
}

// Each call appends its argument count and then each argument, all ended by a
// NUL byte: no argument can contain one, so the record reads back exactly. One
// printf writes the whole call, and a reader that comes in the middle of it
// sees the call as not made yet.
constexpr const char* kScript = R"sh(#!/bin/sh
record="$(dirname "$0")/calls"
printf '%s\0' "$#" "$@" >> "$record"
if [ -e "$(dirname "$0")/fetch" ]; then
  python3 -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1], timeout=10).read()' "$1" >/dev/null 2>&1 &
fi
exit "$(cat "$(dirname "$0")/exit-code" 2>/dev/null || echo 0)"
)sh";

}  // namespace

FakeOpener::FakeOpener() : record_(dir_ / "calls"), path_env_("PATH", path_with_first(dir_.path())) {
  const auto script = dir_ / "xdg-open";
  write_file(script, kScript);
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

std::vector<std::vector<std::string>> FakeOpener::calls() const {
  std::ifstream in(record_, std::ios::binary);
  std::vector<std::string> tokens;
  // Only NUL-ended tokens: a last one without its NUL is still being written.
  for (std::string token; std::getline(in, token, '\0') && !in.eof();) tokens.push_back(token);
  std::vector<std::vector<std::string>> calls;
  for (std::size_t i = 0; i < tokens.size();) {
    const std::size_t count = std::stoul(tokens[i++]);
    if (i + count > tokens.size()) break;  // a call still being written
    calls.emplace_back(tokens.begin() + static_cast<std::ptrdiff_t>(i),
                       tokens.begin() + static_cast<std::ptrdiff_t>(i + count));
    i += count;
  }
  return calls;
}

void FakeOpener::set_exit_code(int code) { write_file(dir_ / "exit-code", std::to_string(code)); }

void FakeOpener::fetch_addresses() { write_file(dir_ / "fetch", ""); }

}  // namespace tolvaren::testing
