#pragma once
// What a test sets and reads of the page's traffic: every page message in
// arrival order, and per command a rule that answers in the core's place
// (an error text, or a value) or holds the call back before it goes on.
// Built-in operations ("dialog.open", "event.listen") are messages too.
//
// Thread-safe: the server calls in from one thread per connection.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "commands/command_env.h"
#include "common/json.h"
#include "lib/bridge.h"

namespace tolvaren::e2e {

struct CommandRule {
  std::optional<std::string> error;    // answer {"error": text}
  std::optional<Json> value;           // answer {"ok": value}
  std::chrono::milliseconds delay{0};  // first wait this long
  std::optional<int> times;            // none: every later call
};

class CommandControls {
 public:
  // Records the message and applies its command's rule: waits out the delay
  // (cut short by `stop`), then answers the rule's error or value, or none
  // to let the core answer.
  std::optional<commands::CommandResult> before_invoke(const lib::PageMessage& message, const std::stop_token& stop);

  // Replaces the rule of `command`.
  void set_rule(const std::string& command, CommandRule rule);
  void clear_rules();

  // [{"cmd", "args"}] in arrival order; "args" parsed, or the text as sent
  // when it is not JSON.
  Json calls() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any stopped_;
  Json calls_ = Json::array();                // guarded by mutex_
  std::map<std::string, CommandRule> rules_;  // guarded by mutex_
};

// The display's operations for a page in a browser: the file dialog answers
// what the test queued (null, a cancel, once the queue is empty) and every
// request is kept; notifications are granted.
class HostBuiltins final : public lib::BuiltinOperations {
 public:
  bool notification_permission_granted() override { return true; }
  void show_file_dialog(const lib::FileDialogRequest& request, lib::PageReply reply) override;

  void queue_answer(OrderedJson answer);
  // Every dialog request so far as {"save", "title", "directory", "multiple",
  // "defaultPath", "filters": [{"name", "extensions"}]}.
  Json requests() const;

 private:
  mutable std::mutex mutex_;
  std::deque<OrderedJson> answers_;  // guarded by mutex_
  Json requests_ = Json::array();    // guarded by mutex_
};

}  // namespace tolvaren::e2e
