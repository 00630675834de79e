#pragma once
// The command host: what the desktop application builds once to serve the
// front-end's commands: the registry of managed state the handlers are given,
// the event-loop thread for commands answered at once, the asynchronous
// runtime for command tasks, and the timers. Tests build their own.
//
// Destruction order matters and follows the members from the bottom up: the
// event loop stops first (no new command is dispatched), then the runtime
// waits for the tasks still running, then the timers stop, and the states go
// last, when nothing can use them any more.
#include "lib/managed_states.h"
#include "runtime/event_loop.h"
#include "runtime/task_runtime.h"
#include "runtime/timers.h"

namespace tolvaren::lib {

struct CommandHost {
  ManagedStates states;
  runtime::Timers timers;
  runtime::TaskRuntime tasks{runtime::kWorkerThreads};
  runtime::EventLoop loop;
};

}  // namespace tolvaren::lib
