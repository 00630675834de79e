/*
 * Checks that an app context keeps its own request numbering, transport and metered-pause rule,
 * apart from other contexts in the same process. The contexts are built from fake parts: a
 * transport that counts posts, a bus with a fixed metered answer and a credential store in memory.
 * The tests then go through the clients and the orchestrator that a context makes, and compare log
 * lines, post counts and answers to see whose services were used.
 */
#include "app/app_context.h"

#include <gtest/gtest.h>

#include <atomic>

#include "db/settings.h"
#include "test_support/db_fixture.h"
#include "test_support/log_capture.h"
#include "test_support/memory_credential_store.h"

namespace tolvaren::app {
namespace {

// Answers every POST with an empty success and counts them.
class CountingTransport final : public sidecar::HttpTransport {
 public:
  Result<sidecar::HttpReply, std::string> post_json(const sidecar::HttpRequest&) override {
    ++posts;
    // The body is an empty JSON object rather than an empty string, so a client that parses the
    // reply still finds valid JSON.
    return sidecar::HttpReply{200, "{}", std::nullopt};
  }
  std::atomic<int> posts{0};
};

// NetworkManager's answer without a bus; logind is never there.
class FixedMeteredBus final : public platform::SystemBus {
 public:
  explicit FixedMeteredBus(std::uint32_t metered) : metered_(metered) {}
  // The answer is the raw number, as NetworkManager would give it, so the context's own reading of
  // it is under test too. 1 means metered and 2 means not metered.
  Result<std::uint32_t, std::string> network_manager_metered() override { return metered_; }
  Result<platform::UniqueFd, std::string> inhibit(std::string_view, std::string_view, std::string_view,
                                                  std::string_view) override {
    return fail(std::string("no logind here"));
  }

 private:
  const std::uint32_t metered_;
};

// The default of 2 keeps the metered rule out of tests that are not about it. The transport is
// passed in so that the caller can keep a pointer to it and read its count later.
AppContextParts fake_parts(std::shared_ptr<sidecar::HttpTransport> transport, std::uint32_t metered = 2) {
  AppContextParts parts;
  parts.system_bus = std::make_shared<FixedMeteredBus>(metered);
  parts.credential_store = std::make_shared<testing::MemoryCredentialStore>();
  parts.transport = std::move(transport);
  return parts;
}

std::vector<std::string> posted_lines(const testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const std::string& line : logs.messages("rclone_rc")) {
    // Other lines logged to the same target are dropped, so the comparison covers the numbered
    // requests and their order alone.
    if (line.starts_with("POST #")) out.push_back(line);
  }
  return out;
}

TEST(AppContext, AllClientsOfOneContextNumberTheirRequestsAsOneSequence) {
  auto first_transport = std::make_shared<CountingTransport>();
  auto second_transport = std::make_shared<CountingTransport>();
  AppContext first(fake_parts(first_transport));
  AppContext second(fake_parts(second_transport));
  const auto engine = first.make_rc_client(1, "u", "p");
  const auto manager = first.make_rc_client(2, "u", "p");
  const auto other = second.make_rc_client(3, "u", "p");

  testing::LogCapture logs;
  // The calls are interleaved on purpose. Numbering per client would give the last call #2, and
  // numbering per process would give the third call #3; the expected 1, 2, 1, 3 fits numbering per
  // context alone.
  ASSERT_TRUE(engine->noop());
  ASSERT_TRUE(manager->noop());
  ASSERT_TRUE(other->noop());
  ASSERT_TRUE(engine->noop());

  EXPECT_EQ(posted_lines(logs), (std::vector<std::string>{
                                    "POST #1 rc/noop (void) params: {}",
                                    "POST #2 rc/noop (void) params: {}",
                                    "POST #1 rc/noop (void) params: {}",  // the other context counts its own
                                    "POST #3 rc/noop (void) params: {}",
                                }));
  EXPECT_EQ(first_transport->posts.load(), 3) << "both clients share the context's connections";
  EXPECT_EQ(second_transport->posts.load(), 1);
}

TEST(AppContext, TheEngineAndThePauseRuleAskThisContextsServices) {
  testing::TestDb t;
  ASSERT_TRUE(db::set_setting(t.db(), "pauseOnMeteredConnection", "true"));
  testing::LogCapture logs;

  AppContextParts metered_parts = fake_parts(std::make_shared<CountingTransport>(), 1);
  // 7 is an arbitrary value that a real disk would hardly report, so finding it again below shows
  // that the orchestrator asks this function.
  metered_parts.free_space = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(7); };
  AppContext metered(std::move(metered_parts));
  AppContext unmetered(fake_parts(std::make_shared<CountingTransport>(), 2));

  // The second check is still true but must not log again, hence the single log line expected
  // after both.
  EXPECT_TRUE(metered.check_metered_pause(t.db()));
  EXPECT_TRUE(metered.check_metered_pause(t.db()));
  EXPECT_FALSE(unmetered.check_metered_pause(t.db())) << "each context has its own rule over its own bus";
  EXPECT_EQ(logs.count("Auto-sync paused: metered connection detected"), 1u);

  const auto orchestrator = metered.make_orchestrator(t.pool(), nullptr, t.folder() / "trash", nullptr);
  EXPECT_EQ(orchestrator->free_space()(t.folder()), std::optional<std::uint64_t>(7));
}

}  // namespace
}  // namespace tolvaren::app
