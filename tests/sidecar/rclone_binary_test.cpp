// Choosing the rclone program: the override, placed candidates with their
// execute bit, and the PATH fallback, with the log lines each case writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "sidecar/rclone_binary.h"
#include "sidecar/rclone_binary_internal.h"
#include "test_support/log_capture.h"
#include "test_support/rclone_server.h"
#include "test_support/temp_dir.h"

namespace tolvaren::sidecar {
namespace {

using ::testing::ElementsAre;
using testing::ScopedEnv;

// Checks which rclone program is chosen and what the search leaves behind: its return value, its
// log lines and the path it stores in an environment variable. A usable override in that variable
// wins; otherwise the candidates are tried in order, and PATH comes last. rclone_command_path
// later reads the same variable, so the search and the command are linked through process-wide
// state. Tests therefore set or clear the variable before searching, and read log lines under this
// target only.
constexpr const char* kTarget = "tolvaren_lib::sidecar::rclone_binary";

// Gives each test its own folder, a cleared override and a log capture. Candidates are ordinary
// files in that folder, so a test decides what exists and what may be executed.
class RcloneBinaryTest : public ::testing::Test {
 protected:
  // A file at `rel` under the temp folder, executable or not.
  std::filesystem::path make_file(const std::string& rel, bool executable) {
    const auto path = dir_ / rel;
    testing::write_file(path, "#!/bin/sh\nexit 0\n");
    ::chmod(path.c_str(), executable ? 0755 : 0644);
    return path;
  }
  std::filesystem::path resources() const { return dir_ / "resources"; }
  // The first place looked at under the resource folder, ahead of `binaries/rclone` and `rclone`.
  std::filesystem::path placed() const { return resources() / "binaries" / "linux" / "rclone"; }
  // A PATH on which no rclone can be found.
  std::filesystem::path empty_path() const { return dir_ / "empty-bin"; }

  // The system candidates are passed in, so programs installed on the machine do not enter the
  // candidate list. PATH is still consulted when no candidate fits, so tests that get that far set
  // it themselves.
  std::optional<std::filesystem::path> find(const std::vector<std::filesystem::path>& system = {}) {
    return detail::find_rclone_binary(resources(), system, "rclone");
  }

  std::vector<std::string> lines() const { return log_.messages(kTarget); }

  testing::TempDir dir_;
  // Clears the override first, because a value inherited from the environment would end the search
  // before any candidate is checked.
  ScopedEnv override_{kRclonePathVariable, std::nullopt};
  testing::LogCapture log_;
};

TEST_F(RcloneBinaryTest, OverrideWinsWithoutLookingAtCandidates) {
  const auto own = make_file("own/rclone", true);
  // This one is usable as well, so only the precedence of the override can explain the result.
  make_file("resources/binaries/linux/rclone", true);
  ScopedEnv env(kRclonePathVariable, own.string());
  EXPECT_EQ(find(), own);
  // No line at all means the candidates were not even checked.
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(std::getenv(kRclonePathVariable), own.string());
  EXPECT_EQ(rclone_command_path(), own.string());
}

TEST_F(RcloneBinaryTest, UnusableOverrideIsIgnoredAndThePlacedProgramStored) {
  const auto not_executable = make_file("own/rclone", false);
  const auto placed_program = make_file("resources/binaries/linux/rclone", true);
  // Three ways to be unusable: a file without the execute bit, a folder and a path that does not
  // exist.
  for (const std::string& bad : {not_executable.string(), dir_.path().string(), (dir_ / "missing").string()}) {
    SCOPED_TRACE(bad);
    // Needed in each round, because find() overwrites the variable with the placed program.
    // Without it the second round would start from a usable override.
    ScopedEnv env(kRclonePathVariable, bad);
    // Before the search has stored anything, a bad override gives the bare name, not the bad path.
    EXPECT_EQ(rclone_command_path(), "rclone");
    EXPECT_EQ(find(), placed_program);
    EXPECT_EQ(std::getenv(kRclonePathVariable), placed_program.string());
    EXPECT_EQ(rclone_command_path(), placed_program.string());
  }
  EXPECT_EQ(lines().front(), "Checking rclone candidate: " + placed_program.string());
}

TEST_F(RcloneBinaryTest, NonExecutableAndFolderCandidatesAreSkipped) {
  make_file("resources/binaries/linux/rclone", false);
  // Folders normally carry execute bits too, so testing the permission alone would accept this
  // one.
  std::filesystem::create_directories(dir_ / "system" / "rclone");
  const auto system_program = make_file("usr-bin/rclone", true);
  auto found = find({dir_ / "system" / "rclone", system_program});
  EXPECT_EQ(found, system_program);
  // A candidate is logged before it is judged, so the skipped ones appear as well. Those under the
  // resource folder come first, then the system ones in the order given.
  EXPECT_THAT(lines(), ElementsAre("Checking rclone candidate: " + placed().string(),
                                   "Checking rclone candidate: " + (resources() / "binaries" / "rclone").string(),
                                   "Checking rclone candidate: " + (resources() / "rclone").string(),
                                   "Checking rclone candidate: " + (dir_ / "system" / "rclone").string(),
                                   "Checking rclone candidate: " + system_program.string()));
  EXPECT_EQ(rclone_command_path(), system_program.string());
}

TEST_F(RcloneBinaryTest, NothingFoundLogsTheCheckedCandidates) {
  std::filesystem::create_directories(empty_path());
  // Hides any rclone installed on the machine, which would otherwise turn this into the PATH
  // fallback.
  ScopedEnv path("PATH", empty_path().string());
  const auto missing = dir_ / "usr-bin" / "rclone";
  EXPECT_FALSE(find({missing}));
  // The final line repeats the whole list in search order, including the system candidate.
  EXPECT_EQ(lines().back(), "No rclone binary found. Checked candidates: [\"" + placed().string() + "\", \"" +
                                (resources() / "binaries" / "rclone").string() + "\", \"" +
                                (resources() / "rclone").string() + "\", \"" + missing.string() + "\"]");
  const auto records = log_.records();
  EXPECT_EQ(records.back().level, telemetry::Level::Error);
  // A failed search stores nothing, so the command stays the bare name.
  EXPECT_EQ(std::getenv(kRclonePathVariable), nullptr);
  EXPECT_EQ(rclone_command_path(), "rclone");
}

TEST_F(RcloneBinaryTest, NoResourceFolderAndNothingOnPathEndsWithAnEmptyList) {
  std::filesystem::create_directories(empty_path());
  ScopedEnv path("PATH", empty_path().string());
  // Without a resource folder or system paths there is nothing to check, so the closing line is
  // the only one.
  EXPECT_FALSE(detail::find_rclone_binary(std::nullopt, {}, "rclone"));
  EXPECT_THAT(lines(), ElementsAre("No rclone binary found. Checked candidates: []"));
}

TEST_F(RcloneBinaryTest, SystemRcloneOnPathIsTheFallback) {
  const auto bin = dir_ / "bin";
  std::filesystem::create_directories(bin);
  // Links to a real rclone, so the lookup on PATH has a working program to find.
  std::filesystem::create_symlink(testing::test_rclone_program(), bin / "rclone");
  ScopedEnv path("PATH", bin.string());
  // The fallback returns no path although an rclone exists. The log line tells it apart from
  // finding nothing, and the variable stays unset so that the bare name is used.
  EXPECT_FALSE(find());
  EXPECT_EQ(lines().back(), "No bundled rclone found; falling back to system rclone on PATH");
  EXPECT_EQ(std::getenv(kRclonePathVariable), nullptr);
}

TEST_F(RcloneBinaryTest, PlacedCandidatesAreLookedAtInOrderUpToTheFirstProgram) {
  const std::vector<std::string> order = {"binaries/linux/rclone", "binaries/rclone", "rclone"};
  for (std::size_t found_at = 0; found_at < order.size(); ++found_at) {
    SCOPED_TRACE(order[found_at]);
    testing::TempDir dir;
    const auto resources_folder = dir / "resources";
    // Every candidate before the one found is absent or a folder.
    if (found_at > 0) std::filesystem::create_directories(resources_folder / order[0]);
    const auto program = resources_folder / order[found_at];
    testing::write_file(program, "#!/bin/sh\nexit 0\n");
    ::chmod(program.c_str(), 0755);
    // Also places a program at the last position, which must not be reached. With found_at 0 the
    // first path is the program; with 1 the first is a folder and the second the program; with 2
    // the last is the program itself, so there is nothing to add.
    if (found_at + 1 < order.size()) {
      testing::write_file(resources_folder / order.back(), "#!/bin/sh\nexit 0\n");
      ::chmod((resources_folder / order.back()).c_str(), 0755);
    }
    // The previous round stored its program in the variable, and that would win here as an
    // override.
    ScopedEnv clean(kRclonePathVariable, std::nullopt);
    // A capture for this round alone, so lines from earlier rounds do not count.
    testing::LogCapture log;
    EXPECT_EQ(find_rclone_binary(resources_folder), program);
    EXPECT_EQ(std::getenv(kRclonePathVariable), program.string());
    std::vector<std::string> checked;
    // Includes found_at itself, since the chosen program is logged too. For found_at 1 that makes
    // two lines.
    for (std::size_t i = 0; i <= found_at; ++i) {
      checked.push_back("Checking rclone candidate: " + (resources_folder / order[i]).string());
    }
    EXPECT_EQ(log.messages(kTarget), checked);
  }
}

TEST_F(RcloneBinaryTest, ASystemRcloneIsReachedThroughThePathNotStored) {
  // Whatever /usr/bin holds, no system path is a candidate of its own.
  EXPECT_TRUE(detail::placed_candidates(std::nullopt).empty());
  const auto bin = dir_ / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(testing::test_rclone_program(), bin / "rclone");
  ScopedEnv path("PATH", bin.string());
  // Uses the public function, which takes no system paths, so the program on PATH can only be
  // reached as the fallback.
  EXPECT_FALSE(find_rclone_binary(std::nullopt));
  EXPECT_EQ(lines().back(), "No bundled rclone found; falling back to system rclone on PATH");
  EXPECT_EQ(std::getenv(kRclonePathVariable), nullptr);
}

TEST_F(RcloneBinaryTest, DeletedProgramFallsBackToTheBareName) {
  const auto placed_program = make_file("resources/binaries/linux/rclone", true);
  ASSERT_EQ(find(), placed_program);
  EXPECT_EQ(rclone_command_path(), placed_program.string());
  // The variable still names the deleted file, so rclone_command_path has to check the path on
  // each call and not trust what was stored.
  std::filesystem::remove(placed_program);
  EXPECT_EQ(rclone_command_path(), "rclone");
}

TEST(CandidateList, QuotesAndEscapes) {
  EXPECT_EQ(detail::format_candidate_list({}), "[]");
  // Quotes and backslashes get a backslash in front, while a space needs none because each path is
  // quoted.
  EXPECT_EQ(detail::format_candidate_list({"/a b/rclone", "/q\"x\\y"}), R"(["/a b/rclone", "/q\"x\\y"])");
}

}  // namespace
}  // namespace tolvaren::sidecar
