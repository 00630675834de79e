#pragma once
// One command message from the front-end, as the shell hands it to the
// dispatcher: the command's name, its payload, the window's application handle
// and the responder that answers the front-end exactly once.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "app_events/app_handle.h"
#include "commands/command_env.h"
#include "common/json.h"

namespace tolvaren::lib {

// Raw bytes in place of a JSON object of arguments; no named argument can be
// read from them.
using BytesPayload = std::vector<std::uint8_t>;
using CommandPayload = std::variant<Json, BytesPayload>;

// Answers one message exactly once: the first `respond` is delivered, later
// ones are ignored, and a responder destroyed without an answer (a task the
// runtime dropped at shutdown) delivers "Command {} ended without an answer"
// so that no caller waits for ever. Move-only; its holder may answer from any
// thread.
class Responder {
 public:
  using Deliver = std::function<void(const commands::CommandResult&)>;

  Responder(std::string command, Deliver deliver);
  Responder(Responder&& other) noexcept;
  Responder& operator=(Responder&&) = delete;
  Responder(const Responder&) = delete;
  ~Responder();

  void respond(const commands::CommandResult& answer);
  // Lets the message go unanswered: only for the shell's own answer of an
  // unknown command.
  void release() { deliver_ = nullptr; }

 private:
  std::string command_;
  Deliver deliver_;  // empty once answered or moved from
};

struct CommandMessage {
  std::string name;
  CommandPayload payload;
  std::shared_ptr<app_events::AppHandle> app;
  Responder responder;
};

}  // namespace tolvaren::lib
