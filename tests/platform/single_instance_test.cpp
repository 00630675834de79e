// One running instance per app data folder: a later start hands its
// arguments over and is told to end; another folder is another instance.
#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sys/stat.h>

#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace tolvaren::platform {
namespace {

using namespace std::chrono_literals;

// Members are built in the order they are declared, so root_ must stay above runtime_, whose value
// is a path below it.
class SingleInstanceTest : public ::testing::Test {
 protected:
  testing::TempDir root_{"tolvaren-instance"};
  testing::ScopedEnv runtime_{"XDG_RUNTIME_DIR", (root_ / "run").string()};
};

// Gives the caller ownership of the running instance, or null when the claim failed or was handed
// over. EXPECT does not stop the function, so the check below still has to guard the dereference.
std::unique_ptr<SingleInstance> running(const std::filesystem::path& folder) {
  auto claim = claim_single_instance(folder, {{"tolvaren"}, "/"});
  EXPECT_TRUE(claim) << claim.error();
  if (!claim || !std::holds_alternative<std::unique_ptr<SingleInstance>>(*claim)) return nullptr;
  return std::move(std::get<std::unique_ptr<SingleInstance>>(*claim));
}

TEST_F(SingleInstanceTest, ALaterStartHandsItsArgumentsToTheRunningOne) {
  auto first = running(root_ / "data");
  ASSERT_TRUE(first);
  std::promise<SecondStart> handed;
  // A promise takes a value only once, so a second call of this callback would throw instead of
  // passing unnoticed.
  first->listen([&](SecondStart start) { handed.set_value(std::move(start)); });

  // The spaces, quotes and line break must arrive unchanged, so the handover cannot join and split
  // arguments on such characters.
  const SecondStart second{{"/usr/bin/tolvaren", "--minimized", "with \"quotes\"\n"}, "/home/user"};
  auto claim = claim_single_instance(root_ / "data", second);
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*claim));
  auto future = handed.get_future();
  // The wait is bounded, as a plain get() would hang the test if the callback never ran.
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  const SecondStart got = future.get();
  EXPECT_EQ(got.arguments, second.arguments);
  EXPECT_EQ(got.working_folder, "/home/user");

  struct stat status{};
  ASSERT_EQ(::stat((root_ / "run" / "com.tolvaren.client").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(SingleInstanceTest, AStartBeforeTheRunningOneListensIsAnsweredOnceItDoes) {
  auto first = running(root_ / "data");
  ASSERT_TRUE(first);
  // The claim blocks until it is answered, so it needs a thread of its own while this one goes on
  // to call listen.
  auto later = std::async(std::launch::async, [&] { return claim_single_instance(root_ / "data", {{"again"}, "/"}); });
  // Gives the later start time to be waiting already. Nothing enforces that order, but the
  // expected result is the same either way.
  std::this_thread::sleep_for(300ms);
  std::promise<std::vector<std::string>> handed;
  first->listen([&](SecondStart start) { handed.set_value(start.arguments); });
  auto claim = later.get();
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*claim));
  EXPECT_EQ(handed.get_future().get(), std::vector<std::string>{"again"});
}

TEST_F(SingleInstanceTest, AnotherDataFolderIsAnotherInstanceAndAnEndedOneFreesItsFolder) {
  auto first = running(root_ / "one");
  ASSERT_TRUE(first);
  auto other = running(root_ / "two");
  EXPECT_TRUE(other);
  first.reset();
  // The lock went with it, and the socket left behind is no obstacle.
  EXPECT_TRUE(running(root_ / "one"));
}

TEST_F(SingleInstanceTest, ARunningInstanceThatNeverAnswersIsAnErrorNotASecondInstance) {
  auto first = running(root_ / "data");  // holds the lock but never listens
  ASSERT_TRUE(first);
  auto claim = claim_single_instance(root_ / "data", {{"tolvaren"}, "/"});
  // The outcome must be an error and not a claim, since the first instance still holds the folder.
  ASSERT_FALSE(claim);
  EXPECT_NE(claim.error().find("did not answer"), std::string::npos) << claim.error();
}

}  // namespace
}  // namespace tolvaren::platform
