#pragma once
// The front-end's side of the command path, in process: sends a message
// through the dispatcher on the event-loop thread, exactly as the shell hands
// it over, waits for its one answer, and reads back the app events the core
// emitted, in order, from the recording `FakeApp`.
//
// Typical use:
//   CommandClient client(context, app);
//   auto plan = client.invoke("sync_start", {{"pairId", id}});
//   ASSERT_TRUE(plan) << plan.error();
//   EXPECT_TRUE(client.wait_for_event("sync:complete"));
//
// Thread-safe: tests may invoke from several threads at once.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_env.h"
#include "lib/command_host.h"
#include "lib/command_message.h"
#include "lib/dispatcher.h"
#include "test_support/fake_app.h"

namespace tolvaren::testing {

class CommandClient {
 public:
  // `table` is the application's unless a test brings its own.
  CommandClient(lib::CommandHost& context, std::shared_ptr<FakeApp> app, const lib::CommandTable* table = nullptr)
      : context_(context), app_(std::move(app)), table_(table) {}

  // The answer of `name` with a JSON object of arguments; a failure naming the
  // command when no answer came within `timeout`.
  commands::CommandResult invoke(const std::string& name, const Json& args = Json::object(),
                                 std::chrono::milliseconds timeout = std::chrono::seconds(120));
  // The same with the arguments as the front-end's JSON text, read as the
  // shell reads it (`read_invoke_arguments`).
  commands::CommandResult invoke_text(const std::string& name, std::string_view arguments,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(120));
  // The same with a raw-bytes payload in place of the arguments.
  commands::CommandResult invoke_bytes(const std::string& name, lib::BytesPayload bytes,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(120));

  // How many answers each message got: exactly one each, or the path is broken.
  std::size_t answers_delivered() const;

  // App events so far, in emission order.
  std::vector<FakeApp::Event> events() const { return app_->events(); }
  // Only those named `name`.
  std::vector<Json> events_named(std::string_view name) const;
  // Waits until `count` events named `name` were emitted; false on time-out.
  bool wait_for_event(std::string_view name, std::size_t count = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(120)) const;

  FakeApp& app() const { return *app_; }

 private:
  commands::CommandResult send(const std::string& name, lib::CommandPayload payload, std::chrono::milliseconds timeout);

  lib::CommandHost& context_;
  std::shared_ptr<FakeApp> app_;
  const lib::CommandTable* table_;
  std::shared_ptr<std::atomic<std::size_t>> delivered_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace tolvaren::testing
