// Starts `sleep` through the child-process layer, writes its pid to the file
// named by the one argument and then waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform_base/process.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto child = tolvaren::platform::Process::spawn({.program = "sleep", .args = {"60"}});
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().c_str());
    return 1;
  }
  const std::string temp = std::string(argv[1]) + ".tmp";
  std::ofstream(temp) << child->pid() << "\n";
  std::filesystem::rename(temp, argv[1]);
  for (;;) ::pause();
}
