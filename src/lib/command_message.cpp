/*
 * The stored callback doubles as the flag for an unanswered message: answering, moving from or
 * releasing a responder empties it, and the destructor answers only while it is still set.
 */
#include "lib/command_message.h"

#include <fmt/format.h>

namespace tolvaren::lib {

Responder::Responder(std::string command, Deliver deliver)
    : command_(std::move(command)), deliver_(std::move(deliver)) {}

// The exchange empties the source for certain, which a plain std::function move does not promise;
// otherwise both destructors could answer.
Responder::Responder(Responder&& other) noexcept
    : command_(std::move(other.command_)), deliver_(std::exchange(other.deliver_, nullptr)) {}

Responder::~Responder() {
  if (deliver_) respond(fail(fmt::format("Command {} ended without an answer", command_)));
}

void Responder::respond(const commands::CommandResult& answer) {
  // Emptied before the call, so a callback that comes back to this responder finds nothing left to
  // deliver.
  auto deliver = std::exchange(deliver_, nullptr);
  if (deliver) deliver(answer);
}

}  // namespace tolvaren::lib
