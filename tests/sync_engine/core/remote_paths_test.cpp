/*
 * Tests how a configured remote path is split into remote and path, and how a pair that points at
 * one file is turned into a pair of folders plus a file name. The split is plain text work, while
 * the detection asks a running rclone server, so those tests create files below its alias root
 * first.
 */
#include "sync_engine/core/remote_paths.h"

#include <gtest/gtest.h>

#include "test_support/log_capture.h"
#include "test_support/rclone_server.h"

namespace tolvaren::sync_engine {
namespace {

using tolvaren::testing::RcloneServer;
using tolvaren::testing::write_file;

// Later colons belong to the path, as in "s3:bucket:with:colons". A leading colon is itself the
// first one, which leaves ":" as the remote.
TEST(SplitRemotePath, CutsAtTheFirstColon) {
  struct Case {
    const char* value;
    const char* fs;
    const char* path;
  } cases[] = {
      {"gdrive:Docs/Work", "gdrive:", "Docs/Work"},
      {"gdrive:", "gdrive:", ""},
      {"s3:bucket:with:colons", "s3:", "bucket:with:colons"},
      {":local:/tmp", ":", "local:/tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = split_remote_path(c.value);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->fs, c.fs);
    EXPECT_EQ(r->path, c.path);
  }
  EXPECT_EQ(split_remote_path("no-colon/path").error().message(),
            "Config error: Invalid remote path format (expected 'remote:path'): no-colon/path");
}

// The client reads port, user and password from the server when it is built, so the server must be
// declared first.
class SingleFilePair : public ::testing::Test {
 protected:
  std::unique_ptr<RcloneServer> rclone = RcloneServer::start();
  sidecar::RcClient rc{rclone->port(), rclone->user(), rclone->password(), sidecar::make_rc_channel()};
};

TEST_F(SingleFilePair, FileResolvesToItsFolderOnBothSides) {
  write_file(rclone->alias_root() / "Docs" / "report.pdf", "x");
  tolvaren::testing::LogCapture logs;
  const auto r = detect_single_file_pair(rc, {"alias:", "Docs/report.pdf"}, "/home/u/Sync/report.pdf");
  EXPECT_EQ(r.remote_path, "Docs");
  EXPECT_EQ(r.local_path, "/home/u/Sync");
  EXPECT_EQ(r.file_name, "report.pdf");
  EXPECT_TRUE(
      logs.contains("Single-file sync pair detected: remote_dir='Docs', file='report.pdf', "
                    "local_dir='/home/u/Sync' (original local='/home/u/Sync/report.pdf')"));
}

// The local path loses its last component only if that equals the remote file's name. "Elsewhere"
// differs from "top.txt", so it is taken as the folder itself.
TEST_F(SingleFilePair, LocalPathWithAnotherNameStaysTheFolder) {
  write_file(rclone->alias_root() / "top.txt", "x");
  const auto r = detect_single_file_pair(rc, {"alias:", "top.txt"}, "/home/u/Elsewhere");
  EXPECT_EQ(r.remote_path, "");
  EXPECT_EQ(r.local_path, "/home/u/Elsewhere");
  EXPECT_EQ(r.file_name, "top.txt");
}

// If no file is found, or the remote cannot be asked, the pair is treated as a folder pair: no
// file name, and for the paths in the loop both sides unchanged.
TEST_F(SingleFilePair, FoldersMissingPathsAndFailuresAreFolderPairs) {
  std::filesystem::create_directories(rclone->alias_root() / "Docs");
  for (const char* path : {"Docs", "missing.txt", ""}) {
    SCOPED_TRACE(path);
    const auto r = detect_single_file_pair(rc, {"alias:", path}, "/home/u/Docs");
    EXPECT_EQ(r.remote_path, path);
    EXPECT_EQ(r.local_path, "/home/u/Docs");
    EXPECT_EQ(r.file_name, std::nullopt);
  }
  const auto r = detect_single_file_pair(rc, {"nosuchremote:", "x"}, "/l");
  EXPECT_EQ(r.file_name, std::nullopt);
}

}  // namespace
}  // namespace tolvaren::sync_engine
