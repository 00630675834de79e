/*
 * Turns a blocking call into the asynchronous command path: the three invoke forms meet in `send`,
 * which posts a message to the host's loop and waits on a future that the message's responder
 * fulfils. It must therefore be called from a thread other than the loop's, which it would
 * otherwise block. Events take a separate path: they are read, and waited for by polling, from the
 * recording app.
 */
#include "test_support/command_client.h"

#include <future>
#include <thread>

#include "lib/dispatcher.h"

namespace tolvaren::testing {

commands::CommandResult CommandClient::invoke(const std::string& name, const Json& args,
                                              std::chrono::milliseconds timeout) {
  return send(name, args, timeout);
}

commands::CommandResult CommandClient::invoke_text(const std::string& name, std::string_view arguments,
                                                   std::chrono::milliseconds timeout) {
  // Arguments that cannot be read fail here; nothing is posted and `answers_delivered` does not
  // rise.
  auto read = lib::read_invoke_arguments(name, arguments);
  if (!read) return fail(read.error());
  return invoke(name, *read, timeout);
}

commands::CommandResult CommandClient::invoke_bytes(const std::string& name, lib::BytesPayload bytes,
                                                    std::chrono::milliseconds timeout) {
  return send(name, std::move(bytes), timeout);
}

commands::CommandResult CommandClient::send(const std::string& name, lib::CommandPayload payload,
                                            std::chrono::milliseconds timeout) {
  // Shared with the responder, so an answer that comes after the time-out still finds a live
  // promise.
  auto answer = std::make_shared<std::promise<commands::CommandResult>>();
  auto future = answer->get_future();
  lib::Responder responder(name, [answer, delivered = delivered_](const commands::CommandResult& result) {
    // Counted before the promise is set, so a caller woken by the answer already sees it in the
    // count.
    delivered->fetch_add(1);
    try {
      answer->set_value(result);
    } catch (const std::future_error&) {
      // A second answer to one message: counted above for the tests to see.
    }
  });
  lib::CommandMessage message{name, std::move(payload), app_, std::move(responder)};
  // The shared pointer lets the closure be copied without copying the message. The message is
  // moved out when it runs, so it can serve only once.
  auto shared = std::make_shared<lib::CommandMessage>(std::move(message));
  context_.loop.post(
      [this, shared] { lib::serve_command(table_ ? *table_ : lib::command_table(), context_, std::move(*shared)); });
  if (future.wait_for(timeout) != std::future_status::ready) {
    return fail("no answer to " + name + " within " + std::to_string(timeout.count()) + " ms");
  }
  return future.get();
}

std::size_t CommandClient::answers_delivered() const { return delivered_->load(); }

std::vector<Json> CommandClient::events_named(std::string_view name) const {
  std::vector<Json> out;
  for (const auto& event : app_->events()) {
    if (event.name == name) out.push_back(event.payload);
  }
  return out;
}

// Counts from the app's first recorded event, not from this call: after one "sync:complete",
// waiting for the next needs `count` 2. The events are checked before the deadline, so one already
// there succeeds even with a zero time-out.
bool CommandClient::wait_for_event(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (events_named(name).size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tolvaren::testing
