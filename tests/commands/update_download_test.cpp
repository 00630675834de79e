// The update download through the dispatcher against a real HTTPS server on
// loopback: the digest check, the private download folder and the refusals
// that keep a package off plain HTTP.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support/scoped_env.h"
#include "update_fixture.h"

namespace tolvaren::commands {
namespace {

namespace fs = std::filesystem;

const std::string kPackage = "tolvaren installer\n";
const std::string kDigest = "b9d6031818fa3d3ba6e38ad1ddc794379fd88a05f0cf9f1574e374ab395bcc5b";

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class UpdateDownloadTest : public UpdateCommandTest {
 protected:
  Json args(const std::string& url, const std::string& sha256, const Json& latest = "1.2.3") const {
    return Json{{"asset", {{"platform", "linux"}, {"format", "deb"}, {"url", url}, {"sha256", sha256}}},
                {"latestVersion", latest}};
  }
  std::string package_url() const { return server_.origin() + "/pkg/tolvaren.deb"; }
  fs::path stored() const { return download_folder() / "tolvaren-linux-1.2.3.deb"; }
};

TEST_F(UpdateDownloadTest, StoresTheCheckedPackagePrivatelyAndOpensIt) {
  server_.serve("/pkg/tolvaren.deb", {{.status = 200, .body = kPackage}});

  auto answer =
      client_.invoke("update_download_and_open", args(" " + package_url() + "\n", "\t " + upper(kDigest) + " "));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(testing::read_file(stored()), kPackage);
  EXPECT_EQ(names_in(download_folder()), std::vector<std::string>{"tolvaren-linux-1.2.3.deb"});
  EXPECT_EQ(mode_of(download_folder()), 0700u);
  EXPECT_EQ(mode_of(stored()), 0600u);
  EXPECT_EQ(opened(), std::vector<std::string>{stored().string()});
  EXPECT_EQ(server_.requests().at(0).user_agent, "Tolvaren/5.7.0");
  EXPECT_TRUE(log_.contains(R"(success action=update_download_and_open context={"httpStatus":200,"path":")" +
                            stored().string() + R"("})"));
}

TEST_F(UpdateDownloadTest, AWrongDigestLeavesNoFileAndOpensNothing) {
  server_.serve("/pkg/tolvaren.deb", {{.status = 200, .body = kPackage}});
  for (const std::string& sha256 : {std::string(64, '0'), "sha256:" + kDigest, kDigest.substr(1)}) {
    SCOPED_TRACE(sha256);
    auto answer = client_.invoke("update_download_and_open", args(package_url(), sha256));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Update download checksum mismatch.");
    EXPECT_EQ(names_in(download_folder()), std::vector<std::string>{});
  }
  EXPECT_TRUE(opened().empty());
  EXPECT_TRUE(log_.contains(R"(error action=update_download_and_open error=Update download checksum mismatch. )"
                            R"(context={"actualSha256":")" +
                            kDigest + R"(","expectedSha256":"0000)"));
}

TEST_F(UpdateDownloadTest, RefusesBadAddressesBeforeAnyRequest) {
  const std::string host = server_.origin().substr(std::string("https://").size());
  const std::vector<std::pair<Json, std::string>> cases = {
      {args("http://" + host + "/pkg/tolvaren.deb", kDigest), "Update download URL must use HTTPS."},
      {args("HTTPS://" + host + "/pkg/tolvaren.deb", kDigest), "Update download URL must use HTTPS."},
      {args("ftp://" + host + "/pkg", kDigest), "Update download URL must use HTTPS."},
      {args("http://" + host + "/pkg", " \u00A0"), "Update asset is missing a download URL or SHA-256 checksum."},
      {args("  ", kDigest), "Update asset is missing a download URL or SHA-256 checksum."},
  };
  for (const auto& [arguments, text] : cases) {
    SCOPED_TRACE(arguments.dump());
    auto answer = client_.invoke("update_download_and_open", arguments);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), text);
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(fs::exists(download_folder()));
}

TEST_F(UpdateDownloadTest, RefusesARedirectToPlainHttp) {
  const std::string host = server_.origin().substr(std::string("https://").size());
  server_.serve("/pkg/tolvaren.deb",
                {{.status = 302, .headers = {{"Location", "http://" + host + "/plain/tolvaren.deb"}}}});
  server_.serve("/plain/tolvaren.deb", {{.status = 200, .body = kPackage}});
  auto answer = client_.invoke("update_download_and_open", args(package_url(), kDigest));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Failed to download update asset: refused a redirect away from HTTPS: "))
      << answer.error();
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].path, "/pkg/tolvaren.deb");
  EXPECT_EQ(names_in(download_folder()), std::vector<std::string>{});
  EXPECT_TRUE(opened().empty());
}

TEST_F(UpdateDownloadTest, FollowsAnHttpsRedirect) {
  server_.serve("/pkg/tolvaren.deb", {{.status = 301, .headers = {{"Location", "/mirror/tolvaren.deb"}}}});
  server_.serve("/mirror/tolvaren.deb", {{.status = 200, .body = kPackage}});
  auto answer = client_.invoke("update_download_and_open", args(package_url(), kDigest));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(testing::read_file(stored()), kPackage);
}

TEST_F(UpdateDownloadTest, RetriesAServerErrorOnceAndNeverAClientError) {
  server_.serve("/pkg/tolvaren.deb", {{.status = 503}, {.status = 200, .body = kPackage}});
  ASSERT_TRUE(client_.invoke("update_download_and_open", args(package_url(), kDigest)));
  EXPECT_EQ(server_.requests().size(), 2u);

  server_.serve("/pkg/tolvaren.deb", {{.status = 503, .body = "busy"}});
  auto twice = client_.invoke("update_download_and_open", args(package_url(), kDigest));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "Update download failed with http 503.");
  EXPECT_EQ(server_.requests().size(), 4u);

  server_.serve("/pkg/tolvaren.deb", {{.status = 404, .body = "gone"}});
  auto missing = client_.invoke("update_download_and_open", args(package_url(), kDigest));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Update download failed with http 404.");
  EXPECT_EQ(server_.requests().size(), 5u);
  EXPECT_TRUE(log_.contains(R"(error=Update download failed with http 404. context={"httpStatus":404})"));
  // The first, good download is all that is there.
  EXPECT_EQ(names_in(download_folder()), std::vector<std::string>{"tolvaren-linux-1.2.3.deb"});
}

TEST_F(UpdateDownloadTest, StopsABodyOverTheSizeLimitAndRemovesWhatWasWritten) {
  service_->max_download_bytes = 1024;
  server_.serve("/pkg/tolvaren.deb", {{.status = 200, .body = std::string(512, 'x'), .repeat = 8}});
  auto answer = client_.invoke("update_download_and_open", args(package_url(), kDigest));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Failed to read downloaded update asset: ")) << answer.error();
  EXPECT_EQ(names_in(download_folder()), std::vector<std::string>{});
}

TEST_F(UpdateDownloadTest, ABodyThatStallsTimesOutAndLeavesNoFile) {
  service_->download_time_limit = std::chrono::seconds(1);
  server_.serve("/pkg/tolvaren.deb", {{.status = 200, .body = kPackage, .stall_after_head = 15}});
  auto answer = client_.invoke("update_download_and_open", args(package_url(), kDigest));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Failed to read downloaded update asset: ")) << answer.error();
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(names_in(download_folder()), std::vector<std::string>{});
}

TEST_F(UpdateDownloadTest, NeverWritesThroughALinkPlantedAsTheDownloadFolder) {
  testing::TempDir elsewhere("tolvaren-planted");
  fs::create_directories(download_folder().parent_path());
  fs::create_directory_symlink(elsewhere.path(), download_folder());
  server_.serve("/pkg/tolvaren.deb", {{.status = 200, .body = kPackage}});

  auto answer = client_.invoke("update_download_and_open", args(package_url(), kDigest));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Could not prepare update download directory: ")) << answer.error();
  EXPECT_EQ(names_in(elsewhere.path()), std::vector<std::string>{});
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(UpdateDownloadTest, NarrowsAnOpenDownloadFolderAndReplacesAnEarlierDownload) {
  fs::create_directories(download_folder());
  fs::permissions(download_folder(), fs::perms(0755));
  testing::write_file(stored(), "an older package");
  server_.serve("/pkg/tolvaren.deb", {{.status = 200, .body = kPackage}});

  ASSERT_TRUE(client_.invoke("update_download_and_open", args(package_url(), kDigest)));
  EXPECT_EQ(mode_of(download_folder()), 0700u);
  EXPECT_EQ(testing::read_file(stored()), kPackage);
}

TEST_F(UpdateDownloadTest, AnswersTheOpenersFailureAndKeepsTheFile) {
  opener_.set_exit_code(3);
  server_.serve("/pkg/tolvaren.deb", {{.status = 200, .body = kPackage}});
  auto answer = client_.invoke("update_download_and_open", args(package_url(), kDigest, nullptr));
  ASSERT_FALSE(answer);
  const fs::path latest = download_folder() / "tolvaren-linux-latest.deb";
  EXPECT_EQ(answer.error(), "xdg-open could not open " + latest.string() + ": exit code: 3");
  EXPECT_EQ(testing::read_file(latest), kPackage);
  EXPECT_TRUE(log_.contains(R"(context={"path":")" + latest.string() + R"("})"));
}

TEST_F(UpdateDownloadTest, TheDispatcherRefusesAnAssetWithoutItsDigest) {
  auto answer = client_.invoke(
      "update_download_and_open",
      Json{{"asset", {{"platform", "linux"}, {"format", "deb"}, {"url", package_url()}}}, {"latestVersion", "1"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "invalid args `asset` for command `update_download_and_open`: missing field `sha256`");
}

TEST(UpdateDownloadFileName, TakesASafeVersionAndTheFormatsExtension) {
  struct Case {
    std::optional<std::string> version;
    std::string format;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"1.2.3", "deb", "tolvaren-linux-1.2.3.deb"},
      {"1.2.3-rc.1+build_7", "rpm", "tolvaren-linux-1.2.3-rc.1+build_7.rpm"},
      {std::nullopt, "msi", "tolvaren-linux-latest.msi"},
      {"", "deb", "tolvaren-linux-latest.deb"},
      {"../1.2", "deb", "tolvaren-linux-latest.deb"},
      {"1.2 beta", "deb", "tolvaren-linux-latest.deb"},
      {"1&2", "deb", "tolvaren-linux-latest.deb"},
      {"1.0", "nsis", "tolvaren-linux-1.0.exe"},
      {"1.0", "appimage", "tolvaren-linux-1.0.AppImage"},
      {"1.0", "dmg", "tolvaren-linux-1.0.dmg"},
      {"1.0", "app", "tolvaren-linux-1.0.app"},
      {"1.0", "MSI", "tolvaren-linux-1.0.bin"},
      {"1.0", "zip", "tolvaren-linux-1.0.bin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update_download_file_name(c.version, UpdateAsset{"linux", c.format, "", ""}), c.name);
  }
}

}  // namespace
}  // namespace tolvaren::commands

namespace tolvaren::commands {
namespace {

TEST(DefaultUpdateService, DownloadsBelowTheUsersCacheFolderFromAnHttpsService) {
  testing::ScopedEnv cache("XDG_CACHE_HOME", "/home/tester/cache");
  const UpdateService service = default_update_service();
  EXPECT_EQ(service.download_folder, std::filesystem::path("/home/tester/cache/tolvaren-updates"));
  EXPECT_TRUE(service.base_url.starts_with("https://")) << service.base_url;
  EXPECT_FALSE(service.version.empty());
  EXPECT_EQ(service.check_time_limit, std::chrono::seconds(10));
  EXPECT_EQ(service.download_time_limit, std::chrono::seconds(300));
  EXPECT_TRUE(service.open);
}

}  // namespace
}  // namespace tolvaren::commands
