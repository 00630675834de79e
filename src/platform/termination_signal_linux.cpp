/*
 * Both functions build the same two-signal set: one blocks it, the other takes a pending signal
 * from it synchronously.
 */
#include "platform/termination_signal.h"

#include <pthread.h>
#include <signal.h>

namespace tolvaren::platform {

namespace {
sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void block_termination_signals() {
  const sigset_t set = termination_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int wait_for_termination_signal() {
  const sigset_t set = termination_set();
  int signal = 0;
  // sigwait returns its error number directly, so zero means `signal` was filled in.
  while (sigwait(&set, &signal) != 0) {
  }
  return signal;
}

}  // namespace tolvaren::platform
