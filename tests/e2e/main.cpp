// tolvaren-e2e-host [--seed-account NAME]...
//
// Starts the end-to-end host (e2e_host.h), prints one line
// {"port": N, "home": "<dir>"} on standard output once it serves, and runs
// until SIGTERM or SIGINT arrives or standard input ends; then it stops the
// application (rclone included) and removes its scratch home. Keep standard
// input open (a pipe) for as long as the host should run.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "common/json.h"
#include "e2e/e2e_host.h"
#include "telemetry/logger.h"

namespace {

int wake_pipe[2] = {-1, -1};

void on_termination(int) {
  const char byte = 1;
  (void)!::write(wake_pipe[1], &byte, 1);
}

// Blocks until a termination signal or the end of standard input.
void wait_for_the_end() {
  for (;;) {
    pollfd fds[2] = {{wake_pipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents != 0) return;
    if (fds[1].revents != 0) {
      char buffer[256];
      if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) return;
    }
  }
}

int usage() {
  std::fprintf(stderr, "usage: tolvaren-e2e-host [--seed-account NAME]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tolvaren::e2e::HostOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seed-account") == 0 && i + 1 < argc) {
      options.seed_accounts.emplace_back(argv[++i]);
    } else {
      return usage();
    }
  }
  if (::pipe2(wake_pipe, O_CLOEXEC) != 0) return 1;
  struct sigaction action {};
  action.sa_handler = on_termination;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  try {
    tolvaren::e2e::E2eHost host(options);
    const std::string ready = tolvaren::Json{{"port", host.port()}, {"home", host.home().string()}}.dump(
        -1, ' ', false, tolvaren::Json::error_handler_t::replace);
    std::printf("%s\n", ready.c_str());
    std::fflush(stdout);
    wait_for_the_end();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tolvaren-e2e-host: %s\n", error.what());
    return 1;
  }
  return 0;
}
