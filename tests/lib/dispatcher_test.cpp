// The dispatcher as the front-end meets it: every message through the command
// client, each answered exactly once.
#include "lib/dispatcher.h"

#include <gtest/gtest.h>

#include "test_support/command_client.h"
#include "test_support/db_fixture.h"

namespace tolvaren::lib {
namespace {

using testing::CommandClient;
using testing::FakeApp;

// Registers the database pool and nothing else, so a command that takes another state is refused
// before its handler runs. The database is declared before the host that is given its pool, and
// therefore outlives it.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { context_.states.manage(db_.pool()); }

  testing::TestDb db_;
  CommandHost context_;
  std::shared_ptr<FakeApp> app_ = std::make_shared<FakeApp>();
};

struct ErrorCase {
  std::string name;
  std::optional<Json> args;  // none: a bytes payload
  std::string error;
};

// The application's own table, with only the state store registered.
TEST_F(DispatcherTest, AnswersEachRefusalWithItsText) {
  const std::string missing_orchestrator =
      "state not managed for field `orchestrator` on command `sync_start`. You must call `.manage()` before using "
      "this command";
  // Each text is compared whole. Names must match to the letter: the trailing blank in "sync_start
  // " is kept, which is why its answer has two blanks before "not found". The last case passes
  // every argument check and fails only in the handler, on a conflict the empty database does not
  // hold.
  const std::vector<ErrorCase> cases = {
      {"Sync_start", Json::object(), "Command Sync_start not found"},
      {"sync_start ", Json::object(), "Command sync_start  not found"},
      {"SYNC_LIST_CONFLICTS", Json::object(), "Command SYNC_LIST_CONFLICTS not found"},
      // States come before arguments: pairId is missing too.
      {"sync_start", Json::object(), missing_orchestrator},
      {"sync_get_active_pairs", Json::object(),
       "state not managed for field `orchestrator` on command `sync_get_active_pairs`. You must call `.manage()` "
       "before using this command"},
      {"sync_resolve_conflict", Json::object(), "command sync_resolve_conflict missing required key conflictId"},
      {"sync_resolve_conflict", Json{{"conflictId", "c1"}},
       "command sync_resolve_conflict missing required key resolution"},
      {"sync_resolve_conflict", Json{{"conflictId", 5}, {"resolution", "keep_local"}},
       "invalid args `conflictId` for command `sync_resolve_conflict`: invalid type: integer `5`, expected a string"},
      // The first argument in table order decides.
      {"sync_resolve_conflict", Json{{"conflictId", 5}},
       "invalid args `conflictId` for command `sync_resolve_conflict`: invalid type: integer `5`, expected a string"},
      {"sync_resolve_conflict", Json{{"conflictId", nullptr}, {"resolution", "keep_local"}},
       "invalid args `conflictId` for command `sync_resolve_conflict`: invalid type: null, expected a string"},
      {"sync_resolve_conflict", Json::array(), "command sync_resolve_conflict missing required key conflictId"},
      {"sync_resolve_conflict", std::nullopt,
       "command sync_resolve_conflict expected a value for key conflictId but the IPC call used a bytes payload"},
      {"sync_resolve_conflict", Json{{"conflictId", "nope"}, {"resolution", "keep_local"}}, "Not found: Conflict nope"},
  };
  // One client serves all the cases, so that its count of answers adds up over the loop.
  CommandClient client(context_, app_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + (c.args ? c.args->dump() : "<bytes>"));
    // The two bytes spell an empty JSON object, yet the expected refusal speaks of a bytes payload
    // and not of a missing key: the kind of payload decides, not whether its content could be
    // parsed.
    auto answer = c.args ? client.invoke(c.name, *c.args) : client.invoke_bytes(c.name, {'{', '}'});
    ASSERT_FALSE(answer) << answer->dump();
    EXPECT_EQ(answer.error(), c.error);
  }
  // Thirteen messages must have brought thirteen answers; a refusal that answered twice would
  // raise the count. None of them may emit an app event either.
  EXPECT_EQ(client.answers_delivered(), cases.size());
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(DispatcherTest, ACommandWithoutKeyedArgumentsAcceptsABytesPayload) {
  CommandClient client(context_, app_);
  // These bytes are not JSON. The command still succeeds, because with no key to look up nothing
  // has to read the payload, and a fresh database gives an empty list.
  auto answer = client.invoke_bytes("sync_list_conflicts", {1, 2, 3});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, OrderedJson::array());
}

// A table of its own for the argument kinds that the sync commands do not use.
Result<std::any, std::string> read_sample(const Json& value) {
  // The reader sees only the value, not the argument's or the command's name, so its error is just
  // the tail, such as "missing field `name`"; the "invalid args" prefix is put on outside. The any
  // holds a std::string, the type that echo asks for in record<std::string>, and the two have to
  // change together.
  auto reader = RecordReader::open(value, "struct Sample");
  if (!reader) return fail(reader.error());
  auto name = reader->required<std::string>("name");
  if (!name) return fail(name.error());
  return std::any(*name);
}

// Gives back what the dispatcher parsed, with null for an optional argument that has no value.
// OrderedJson keeps the keys in the order they are set here, and the tests compare the dumped
// text, so moving these assignments would break them.
commands::CommandResult echo(const CommandInput& in) {
  OrderedJson out;
  const auto& limit = in.optional_integer("limit");
  out["limit"] = limit ? OrderedJson(*limit) : OrderedJson(nullptr);
  const auto& params = in.optional_map("params");
  out["params"] = params ? OrderedJson(*params) : OrderedJson(nullptr);
  out["sample"] = in.record<std::string>("sample");
  return out;
}

class OwnTableTest : public DispatcherTest {
 protected:
  // Declared before table_, whose initialiser uses it: in the other order the table would be built
  // from a vector that does not exist yet.
  const std::vector<ArgSpec> args_{
      {"limit", ArgKind::OptionalInteger}, {"params", ArgKind::OptionalMap}, {"sample", ArgKind::Record, read_sample}};
  // The first entry takes the one state that SetUp registers, the second takes no state and no
  // argument, so neither can be refused for a missing state.
  CommandTable table_{{
      {"test_echo", Runs::Task, {StateKind::Db}, args_, echo},
      {"test_throw",
       Runs::AtOnce,
       {},
       {},
       [](const CommandInput&) -> commands::CommandResult { throw std::runtime_error("boom"); }},
  }};
};

TEST_F(OwnTableTest, ReadsEachArgumentKindAndRefusesWhatItsReaderRefuses) {
  CommandClient client(context_, app_, &table_);
  auto plain = client.invoke("test_echo", Json{{"sample", {{"name", "n"}}}});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->dump(), R"({"limit":null,"params":null,"sample":"n"})");
  auto full = client.invoke("test_echo", Json{{"limit", -7}, {"params", {{"k", "v"}}}, {"sample", {{"name", "n"}}}});
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->dump(), R"({"limit":-7,"params":{"k":"v"},"sample":"n"})");
  // An explicit null counts as leaving the optional argument out: the answer must equal the one to
  // the message that held the sample alone.
  auto nulls = client.invoke("test_echo", Json{{"limit", nullptr}, {"params", nullptr}, {"sample", {{"name", "n"}}}});
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_EQ(nulls->dump(), plain->dump());

  // The integer 9223372036854775808 is 2 to the power 63, one more than a signed 64-bit integer
  // holds, so it is refused as an invalid value while 1.5 and "5" are refused as invalid types.
  // The empty object is refused for the sample only, as the two arguments before it are optional.
  const std::vector<std::pair<Json, std::string>> refused = {
      {Json{{"limit", 1.5}, {"sample", {{"name", "n"}}}},
       "invalid args `limit` for command `test_echo`: invalid type: floating point `1.5`, expected i64"},
      {Json{{"limit", 9223372036854775808ull}, {"sample", {{"name", "n"}}}},
       "invalid args `limit` for command `test_echo`: invalid value: integer `9223372036854775808`, expected i64"},
      {Json{{"limit", "5"}, {"sample", {{"name", "n"}}}},
       "invalid args `limit` for command `test_echo`: invalid type: string \"5\", expected i64"},
      {Json{{"params", {{"k", 1}}}, {"sample", {{"name", "n"}}}},
       "invalid args `params` for command `test_echo`: invalid type: integer `1`, expected a string"},
      {Json{{"params", "x"}, {"sample", {{"name", "n"}}}},
       "invalid args `params` for command `test_echo`: invalid type: string \"x\", expected a map"},
      {Json{{"sample", Json::object()}}, "invalid args `sample` for command `test_echo`: missing field `name`"},
      {Json::object(), "command test_echo missing required key sample"},
  };
  for (const auto& [args, error] : refused) {
    SCOPED_TRACE(args.dump());
    auto answer = client.invoke("test_echo", args);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), error);
  }
}

TEST_F(OwnTableTest, AtOnceCommandsRunOnTheLoopAndTasksOnTheRuntime) {
  // Handlers are plain functions: they reach the context through this.
  static CommandHost* context = nullptr;
  // Assigned apart from the declaration because a static is initialised only once: if the test is
  // repeated in one process, the pointer has to move to the new fixture's host.
  context = &context_;
  const CommandTable threads{{
      {"on_loop",
       Runs::AtOnce,
       {},
       {},
       [](const CommandInput&) -> commands::CommandResult { return OrderedJson(context->loop.on_loop_thread()); }},
      {"on_task",
       Runs::Task,
       {},
       {},
       [](const CommandInput&) -> commands::CommandResult { return OrderedJson(context->loop.on_loop_thread()); }},
  }};
  CommandClient client(context_, app_, &threads);
  // Both handlers make the same call, so only the Runs value of their entries can make the answers
  // differ.
  EXPECT_EQ(client.invoke("on_loop"), OrderedJson(true));
  EXPECT_EQ(client.invoke("on_task"), OrderedJson(false));
}

TEST_F(OwnTableTest, AHandlerThatThrowsStillGetsExactlyOneAnswer) {
  CommandClient client(context_, app_, &table_);
  auto answer = client.invoke("test_throw");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Command test_throw failed: boom");
  EXPECT_EQ(client.answers_delivered(), 1u);
}

// The inner block ends with two responders to destroy. The moved-to one goes first, being declared
// last, and answers because nobody else did; the moved-from one must then stay silent, or the
// count would be 2.
TEST(Responder, AMessageDroppedUnansweredStillAnswersOnce) {
  int answers = 0;
  std::string text;
  {
    Responder responder("sync_start", [&](const commands::CommandResult& r) {
      ++answers;
      text = r.error();
    });
    Responder moved(std::move(responder));
  }
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(text, "Command sync_start ended without an answer");
}

}  // namespace
}  // namespace tolvaren::lib
