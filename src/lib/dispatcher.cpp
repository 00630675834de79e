/*
 * Turns a named front-end message into one handler call and one answer. The name is looked up in a
 * command table; the row found says which managed states must exist, which arguments to read from
 * the payload, and whether the handler runs on the calling thread or as a task of the host. States
 * are checked first, then arguments are converted in row order, and the first failure becomes the
 * answer without the handler running. An unknown name is handed back unanswered by the dispatching
 * layer, and the serving layer above it supplies the error.
 */
#include "lib/dispatcher.h"

#include <fmt/format.h>

#include <exception>

#include "automation/pair_runs.h"
#include "automation/scheduler.h"
#include "commands/save_dialog_choices.h"
#include "commands/update.h"
#include "db/pool.h"
#include "sidecar/config_security.h"
#include "sidecar/rc_client.h"
#include "watchdog/monitor.h"

namespace tolvaren::lib {

namespace {

// Each kind stands for one registered type, and a null lookup means it was not registered.
// `Watcher` is satisfied by `PairRuns`, the type that set-up registers, not by a file watcher. A
// new kind needs a case here and in `parameter_name`; without one it counts as unmanaged.
bool is_managed(const ManagedStates& states, StateKind state) {
  switch (state) {
    case StateKind::Db:
      return states.get<db::DbPool>() != nullptr;
    case StateKind::Rc:
      return states.get<sidecar::RcClient>() != nullptr;
    case StateKind::Sidecar:
      return states.get<commands::SharedSidecar>() != nullptr;
    case StateKind::Orchestrator:
      return states.get<commands::SharedOrchestrator>() != nullptr;
    case StateKind::Watcher:
      return states.get<automation::PairRuns>() != nullptr;
    case StateKind::Trash:
      return states.get<commands::TrashRoot>() != nullptr;
    case StateKind::ConfigSecurity:
      return states.get<sidecar::ConfigSecurity>() != nullptr;
    case StateKind::Update:
      return states.get<commands::UpdateService>() != nullptr;
    case StateKind::Watchdog:
      return states.get<watchdog::WatchdogTimers>() != nullptr;
    case StateKind::Scheduler:
      return states.get<automation::SyncSchedulerState>() != nullptr;
    case StateKind::SaveDialog:
      return states.get<commands::SaveDialogChoices>() != nullptr;
  }
  return false;
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

// One value that is not a string fails the whole map. An empty object gives a present but empty
// map, which a handler can tell apart from the empty optional stored for an absent argument.
Result<std::optional<std::map<std::string, std::string>>, std::string> read_text_map(const Json& value) {
  if (!value.is_object()) return fail(fmt::format("invalid type: {}, expected a map", describe_json_value(value)));
  std::map<std::string, std::string> out;
  for (const auto& [key, item] : value.items()) {
    auto text = json_detail::read_string(item);
    if (!text) return fail(text.error());
    out.emplace(key, std::move(*text));
  }
  return std::optional(std::move(out));
}

using Args = std::map<std::string_view, CommandInput::Value>;

// Reads one argument from the payload into `args`; the error that ends the
// command, or none.
std::optional<std::string> read_argument(const CommandSpec& spec, const ArgSpec& arg, const CommandPayload& payload,
                                         Args& args) {
  // Reached only for commands that declare arguments, so a command without any accepts a bytes
  // payload, while even an optional argument rejects one.
  if (std::holds_alternative<BytesPayload>(payload)) {
    return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", spec.name,
                       arg.key);
  }
  const Json& object = std::get<Json>(payload);
  const Json* value = nullptr;
  // A JSON payload that is not an object is treated as having no keys: optional arguments become
  // empty and required ones are reported missing.
  if (object.is_object()) {
    const auto it = object.find(arg.key);
    if (it != object.end()) value = &*it;
  }
  // Null counts as absent for the optional kinds only. With `{"n": null}`, an `OptionalInteger`
  // named `n` is stored as an empty optional, whereas a `Text` named `n` passes the missing-key
  // test and its null goes to `read_string`.
  const bool absent = !value || value->is_null();
  const auto store = [&](auto read) -> std::optional<std::string> {
    auto r = read();
    if (!r) return invalid_args(arg.key, spec.name, r.error());
    args.emplace(arg.key, std::move(*r));
    return std::nullopt;
  };
  const auto store_none = [&](auto none) -> std::optional<std::string> {
    args.emplace(arg.key, none);
    return std::nullopt;
  };
  // Wraps a value that was read in an optional, so the stored type is the same one `store_none`
  // uses and does not depend on whether the front-end sent the key.
  const auto as_optional = [](auto read) { return std::optional(std::move(read)); };
  switch (arg.kind) {
    case ArgKind::Text:
      if (!value) return fmt::format("command {} missing required key {}", spec.name, arg.key);
      return store([&] { return json_detail::read_string(*value); });
    case ArgKind::OptionalText:
      if (absent) return store_none(std::optional<std::string>{});
      return store([&] { return json_detail::read_string(*value).map(as_optional); });
    case ArgKind::OptionalInteger:
      if (absent) return store_none(std::optional<std::int64_t>{});
      return store([&] { return json_detail::read_i64(*value).map(as_optional); });
    case ArgKind::OptionalMap:
      if (absent) return store_none(std::optional<std::map<std::string, std::string>>{});
      return store([&] { return read_text_map(*value); });
    case ArgKind::Record:
      if (!value) return fmt::format("command {} missing required key {}", spec.name, arg.key);
      if (!arg.read_record) throw std::logic_error("record argument without a reader");
      // The row's own reader converts the value, and a null reaches it too. Its error gets the
      // same prefix with key and command name as the built-in kinds.
      return store([&] { return arg.read_record(*value); });
  }
  throw std::logic_error("unknown argument kind");
}

// Fetches, reads and calls in the row's order; the answer of the whole call.
commands::CommandResult run_command(const CommandSpec& spec, CommandHost& context, CommandMessage& message) {
  // Checked before any argument is read, so a missing state is the reported error even when the
  // payload is malformed as well.
  for (const StateKind state : spec.states) {
    if (!is_managed(context.states, state)) {
      return fail(fmt::format(
          "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
          parameter_name(state), spec.name));
    }
  }
  // The keys are views of the text in the row's argument specs, so the row must outlive the input
  // built from them.
  Args args;
  for (const ArgSpec& arg : spec.args) {
    if (auto error = read_argument(spec, arg, message.payload, args)) return fail(std::move(*error));
  }
  CommandInput input(context.states, commands::CommandEnv{message.app, context.tasks}, std::move(args));
  try {
    return spec.handler(input);
  } catch (const std::exception& e) {
    // A handler bug must still give the front-end its one answer.
    return fail(fmt::format("Command {} failed: {}", spec.name, e.what()));
  }
}

}  // namespace

// Parse errors come in two forms: one tied to a member is prefixed with that member and the
// command, as a conversion error would be, and one with an empty member name passes through as the
// parser worded it.
Result<Json, std::string> read_invoke_arguments(std::string_view command, std::string_view text) {
  auto parsed = parse_json_members_strict(text);
  if (parsed) return std::move(*parsed);
  if (parsed.error().member.empty()) return fail(std::move(parsed.error().message));
  return fail(invalid_args(parsed.error().member, command, parsed.error().message));
}

std::string_view parameter_name(StateKind state) {
  switch (state) {
    case StateKind::Db:
      return "db";
    case StateKind::Rc:
      return "rc";
    case StateKind::Sidecar:
      return "sidecar";
    case StateKind::Orchestrator:
      return "orchestrator";
    case StateKind::Watcher:
      return "watcher";
    case StateKind::Trash:
      return "trash";
    case StateKind::ConfigSecurity:
      return "security";
    case StateKind::Update:
      return "update";
    case StateKind::Watchdog:
      return "watchdog";
    case StateKind::Scheduler:
      return "scheduler";
    case StateKind::SaveDialog:
      return "save_dialog";
  }
  return "?";
}

CommandTable::CommandTable(std::vector<CommandSpec> commands) : commands_(std::move(commands)) {}

// Linear search in which the first row with the name wins. The pointer refers into the table's own
// vector and is valid only as long as the table.
const CommandSpec* CommandTable::find(std::string_view name) const {
  for (const auto& spec : commands_) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// True means the message was taken on, not that the command succeeded: failures travel through the
// responder. False means the name is unknown and nothing was answered.
bool dispatch_command(const CommandTable& table, CommandHost& context, CommandMessage message) {
  const CommandSpec* spec = table.find(message.name);
  if (!spec) {
    // A responder answers when it is dropped, so it is released here to leave the reply to the
    // caller.
    message.responder.release();
    return false;
  }
  if (spec->runs == Runs::AtOnce) {
    // Runs on the calling thread and answers before returning, so a slow handler here holds up the
    // caller.
    message.responder.respond(run_command(*spec, context, message));
    return true;
  }
  // Dropped unrun at shutdown, the message's responder still answers.
  auto task = [spec, &context, message = std::make_shared<CommandMessage>(std::move(message))] {
    // `spec` points into the table and `context` is held by reference, so both must outlive the
    // queued task.
    message->responder.respond(run_command(*spec, context, *message));
  };
  // Long tasks go through `spawn_blocking`, the remaining kinds through `spawn`; either way this
  // function returns without waiting for the answer.
  if (spec->runs == Runs::LongTask) {
    context.tasks.spawn_blocking(std::move(task));
  } else {
    context.tasks.spawn(std::move(task));
  }
  return true;
}

bool dispatch_command(CommandHost& context, CommandMessage message) {
  return dispatch_command(command_table(), context, std::move(message));
}

// The dispatcher gets a second responder that forwards to the original. For an unknown `foo` it
// releases that forwarder and returns false, and the original then answers "Command foo not
// found". For a known command the task's copy of the shared pointer keeps the original alive until
// the answer arrives.
void serve_command(const CommandTable& table, CommandHost& context, CommandMessage message) {
  // The dispatcher releases an unknown message unanswered; the shell keeps the
  // front-end's responder to answer it.
  auto original = std::make_shared<Responder>(std::move(message.responder));
  // Copied before the name is moved into the forwarded message, because the new responder and the
  // not-found text both still need it.
  const std::string name = message.name;
  CommandMessage forwarded{
      std::move(message.name), std::move(message.payload), std::move(message.app),
      Responder(name, [original](const commands::CommandResult& answer) { original->respond(answer); })};
  if (!dispatch_command(table, context, std::move(forwarded))) {
    original->respond(fail(fmt::format("Command {} not found", name)));
  }
}

void serve_command(CommandHost& context, CommandMessage message) {
  serve_command(command_table(), context, std::move(message));
}

}  // namespace tolvaren::lib
