#pragma once
// The command dispatcher: maps a command message from the front-end to its
// handler by exact name, fetches the handler's managed states and reads its
// arguments in the order its table row lists them, runs it at once on the
// event-loop thread or as a task on the asynchronous runtime, and answers the
// message exactly once.
//
// Errors, each answered as one text and never logged here (handlers log their
// own action lines):
//   "Command {} not found"                                     (`serve_command`)
//   "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command"
//   "command {} missing required key {}"
//   "invalid args `{}` for command `{}`: {}"
//   "command {} expected a value for key {} but the IPC call used a bytes payload"
// A handler's own error text is answered unchanged.
//
// Later command families only add rows to the table in command_table.cpp.
#include <any>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/command_env.h"
#include "lib/command_host.h"
#include "lib/command_message.h"

namespace tolvaren::lib {

// How a command runs: at once on the event-loop thread; as a task on one of
// the runtime's few workers (it waits, but briefly); or, for a command that
// may wait on rclone, a remote or the network for minutes with no bound of
// its own (planning a large pair, listing a slow remote, an OAuth sign-in, a
// download), on a thread of its own, so that a few of them never leave the
// other commands without a worker.
enum class Runs { AtOnce, Task, LongTask };

// The managed states a command may take; the parameter name is what the
// missing-state error shows.
enum class StateKind {
  Db,
  Rc,
  Sidecar,
  Orchestrator,
  Watcher,  // the owner of the pairs' runs (`PairRuns`), which holds the file watcher
  Trash,
  ConfigSecurity,
  Update,
  Watchdog,
  Scheduler,
  SaveDialog
};
std::string_view parameter_name(StateKind state);

enum class ArgKind {
  Text,             // required JSON string
  OptionalText,     // absent or null: none
  OptionalInteger,  // absent or null: none; else a whole number in signed 64 bits
  Record,           // a JSON value read by the row's record reader
  OptionalMap,      // absent or null: none; else an object of texts
};

// Reads a record argument; the error is the reader's message.
using RecordRead = Result<std::any, std::string> (*)(const Json& value);

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
  RecordRead read_record = nullptr;  // for Record only
};

// The states and arguments of one call, all fetched and read already, so the
// accessors cannot fail (asking for what the row did not list is a bug and
// throws std::logic_error).
class CommandInput {
 public:
  using Value = std::variant<std::string, std::optional<std::string>, std::optional<std::int64_t>, std::any,
                             std::optional<std::map<std::string, std::string>>>;

  CommandInput(const ManagedStates& states, commands::CommandEnv env, std::map<std::string_view, Value> args)
      : states_(states), env_(std::move(env)), args_(std::move(args)) {}

  const commands::CommandEnv& env() const { return env_; }

  template <class T>
  std::shared_ptr<T> state() const {
    auto state = states_.get<T>();
    if (!state) throw std::logic_error("state not fetched");
    return state;
  }
  // A state that the row does not require: null when it is not registered.
  template <class T>
  std::shared_ptr<T> optional_state() const {
    return states_.get<T>();
  }

  const std::string& text(std::string_view key) const { return get<std::string>(key); }
  const std::optional<std::string>& optional_text(std::string_view key) const {
    return get<std::optional<std::string>>(key);
  }
  const std::optional<std::int64_t>& optional_integer(std::string_view key) const {
    return get<std::optional<std::int64_t>>(key);
  }
  const std::optional<std::map<std::string, std::string>>& optional_map(std::string_view key) const {
    return get<std::optional<std::map<std::string, std::string>>>(key);
  }
  template <class T>
  const T& record(std::string_view key) const {
    return std::any_cast<const T&>(get<std::any>(key));
  }

 private:
  template <class T>
  const T& get(std::string_view key) const {
    const auto it = args_.find(key);
    if (it == args_.end()) throw std::logic_error("argument not read");
    return std::get<T>(it->second);
  }

  const ManagedStates& states_;
  commands::CommandEnv env_;
  std::map<std::string_view, Value> args_;
};

using CommandHandler = commands::CommandResult (*)(const CommandInput& input);

struct CommandSpec {
  std::string_view name;
  Runs runs;
  std::vector<StateKind> states;  // fetched in this order
  std::vector<ArgSpec> args;      // read in this order, after the states
  CommandHandler handler;
};

class CommandTable {
 public:
  explicit CommandTable(std::vector<CommandSpec> commands);
  // The row whose name equals `name` byte for byte, or null.
  const CommandSpec* find(std::string_view name) const;
  const std::vector<CommandSpec>& commands() const { return commands_; }

 private:
  std::vector<CommandSpec> commands_;
};

// The application's table of commands.
const CommandTable& command_table();

// Dispatches one message with `table` (the application's by default). False
// for a name outside the table, after the message was released unanswered
// (the shell then answers "Command {} not found"); true when the command path
// took the message and will answer it, at once or from its task. Call it on
// the event-loop thread: at-once commands run inside it.
bool dispatch_command(const CommandTable& table, CommandHost& context, CommandMessage message);
bool dispatch_command(CommandHost& context, CommandMessage message);

// Reads an invoke's arguments from the front-end's text strictly: a key given
// twice inside an argument refuses the invoke with that argument's error
// ("invalid args `pair` for command `sync_pair_create`: duplicate field `id`"),
// which a parsed object could no longer show; other faults answer the
// parser's text. The shell calls it before it builds the message.
Result<Json, std::string> read_invoke_arguments(std::string_view command, std::string_view text);

// What the shell does with each message: `dispatch_command`, and for an
// unknown name the answer "Command {} not found" with the name as sent.
void serve_command(const CommandTable& table, CommandHost& context, CommandMessage message);
void serve_command(CommandHost& context, CommandMessage message);

}  // namespace tolvaren::lib
