#include "test_support/fake_opener.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace tolvaren::testing {

namespace {

std::string path_with_first(const std::filesystem::path& folder) {
  const char* old = std::getenv("PATH");
  return folder.string() + (old && *old ? ":" + std::string(old) : "");
}

// Each call appends its argument count and then each argument, all ended by a
// NUL byte: no argument can contain one, so the record reads back exactly.
constexpr const char* kScript = R"sh(#!/bin/sh
record="$(dirname "$0")/calls"
printf '%s\0' "$#" >> "$record"
for arg in "$@"; do printf '%s\0' "$arg" >> "$record"; done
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
  for (std::string token; std::getline(in, token, '\0');) tokens.push_back(token);
  std::vector<std::vector<std::string>> calls;
  for (std::size_t i = 0; i < tokens.size();) {
    const std::size_t count = std::stoul(tokens[i++]);
    if (i + count > tokens.size()) throw std::runtime_error("truncated fake xdg-open record");
    calls.emplace_back(tokens.begin() + static_cast<std::ptrdiff_t>(i),
                       tokens.begin() + static_cast<std::ptrdiff_t>(i + count));
    i += count;
  }
  return calls;
}

void FakeOpener::set_exit_code(int code) { write_file(dir_ / "exit-code", std::to_string(code)); }

}  // namespace tolvaren::testing
