/*
 * Pins the record of port, user, pass and optional pid, first as text and then as a file. Whole
 * records are compared after a round trip through ipc_info_json and parse_ipc_info, and malformed
 * texts must fail with a message naming the cause. The last test checks that write_ipc_info puts
 * exactly that JSON on disk and that read_ipc_info returns an equal record. As the file carries a
 * password, its permissions are checked too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "sidecar/ipc_info.h"
#include "test_support/temp_dir.h"

namespace tolvaren::sidecar {
namespace {

TEST(IpcInfo, WritesOneCompactLineInKeyOrder) {
  IpcInfo info{45123, "3f0c2a9e-8d1b-4c6f-9a27-5e4b1d0c8f13", "0c2a9e3f-8d1b-4c6f-9a27-5e4b1d0c8f13", 4242};
  EXPECT_EQ(ipc_info_json(info), R"({"port":45123,"user":"3f0c2a9e-8d1b-4c6f-9a27-5e4b1d0c8f13",)"
                                 R"("pass":"0c2a9e3f-8d1b-4c6f-9a27-5e4b1d0c8f13","pid":4242})");
  EXPECT_EQ(parse_ipc_info(ipc_info_json(info)), info);
  // A file of a version before the process id reads back without one.
  info.pid.reset();
  // An unset pid is left out altogether, not written as null.
  EXPECT_EQ(ipc_info_json(info), R"({"port":45123,"user":"3f0c2a9e-8d1b-4c6f-9a27-5e4b1d0c8f13",)"
                                 R"("pass":"0c2a9e3f-8d1b-4c6f-9a27-5e4b1d0c8f13"})");
  EXPECT_EQ(parse_ipc_info(ipc_info_json(info)), info);
}

TEST(IpcInfo, ReaderRequiresThreeWellTypedKeys) {
  // Numbers pass two stages: "45123", -1 and 1.5 are no unsigned integers at all, while 70000 is
  // one but exceeds the 65535 of a port. For pid, 0 and 4294967296 (2^32, one past 32 bits) have
  // the right type but are no process ids. The empty text in the last case matches any message, so
  // only the failure itself is checked there.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"port":"45123","user":"u","pass":"p"})", "expected u64"},
      {R"({"port":70000,"user":"u","pass":"p"})", "expected u16"},
      {R"({"port":-1,"user":"u","pass":"p"})", "expected u64"},
      {R"({"port":1.5,"user":"u","pass":"p"})", "expected u64"},
      {R"({"port":1,"user":"u"})", "missing field `pass`"},
      {R"({"port":1,"user":"u","pass":"p","pass":"q"})", "duplicate field `pass`"},
      {R"([1,"u","p"])", "expected struct IpcInfo"},
      {R"({"port":1,"user":"u","pass":"p","pid":0})", "expected a process id"},
      {R"({"port":1,"user":"u","pass":"p","pid":4294967296})", "expected a process id"},
      {R"({"port":1,"user":"u","pass":"p","pid":"9"})", "expected u64"},
      {"not json", ""},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto info = parse_ipc_info(text);
    ASSERT_FALSE(info);
    EXPECT_NE(info.error().find(error), std::string::npos) << info.error();
  }
  // Keys may come in any order, and 65535 is the highest port accepted.
  auto extra = parse_ipc_info(R"({"pid":9,"port":65535,"user":"u","pass":"p"})");
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_EQ(extra->port, 65535);
}

TEST(IpcInfo, FileIsReplacedAndReadableByItsOwnerOnly) {
  testing::TempDir dir;
  const auto path = dir / std::string(kIpcFileName);
  // Starts from an existing file opened up to 0644: permissions given only on creation would leave
  // that mode in place and expose the password.
  testing::write_file(path, "old content");
  ::chmod(path.c_str(), 0644);
  const IpcInfo info{1, "u", "p", 9};
  ASSERT_TRUE(write_ipc_info(path, info));
  EXPECT_EQ(testing::read_file(path), ipc_info_json(info));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_ipc_info(path), info);
  EXPECT_FALSE(read_ipc_info(dir / "missing.json"));
  // The byte 0xFF occurs in no UTF-8 text, and the error names the encoding, not the JSON.
  testing::write_file(path, "{\"port\":1,\"user\":\"\xff\",\"pass\":\"p\"}");
  EXPECT_EQ(read_ipc_info(path).error(), "stream did not contain valid UTF-8");
  // The writer does not create missing folders; the caller must provide them.
  EXPECT_FALSE(write_ipc_info(dir / "no-such-folder" / "x.json", info));
}

}  // namespace
}  // namespace tolvaren::sidecar
