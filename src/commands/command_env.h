#pragma once
// What every command handler may use besides its states and arguments, and the
// form of its answer.
#include <filesystem>
#include <memory>
#include <string>

#include "app_events/app_handle.h"
#include "common/json.h"
#include "common/result.h"
#include "runtime/rw_locked.h"
#include "runtime/task_runtime.h"
#include "sidecar/manager.h"
#include "sync_engine/core/orchestrator.h"

namespace tolvaren::commands {

// A command's answer: its JSON value (null for a command without one) or one
// error text, shown to the user as it stands.
using CommandResult = Result<OrderedJson, std::string>;

// The shared objects that commands take behind a read/write lock.
using SharedOrchestrator = runtime::RwLocked<sync_engine::Orchestrator>;
using SharedSidecar = runtime::RwLocked<sidecar::SidecarManager>;

// The trash-root folder, chosen once by set-up and shared with the engine.
struct TrashRoot {
  std::filesystem::path path;
};

// The application handle of the calling window (events, notifications) and
// the runtime on which a handler starts its background tasks.
struct CommandEnv {
  std::shared_ptr<app_events::AppHandle> app;
  runtime::TaskRuntime& tasks;
};

}  // namespace tolvaren::commands
