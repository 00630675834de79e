// The rclone configuration password (over an in-memory credential store) and
// the encryption step, driven against a fake rclone that records its calls.
#include <sys/stat.h>

#include <regex>

#include "config_security_fixture.h"
#include "sidecar/config_security_internal.h"
#include "test_support/memory_credential_store.h"

namespace tolvaren::sidecar {
namespace {

using secrets::CredentialError;
using testing::MemoryCredentialStore;
using testing::read_file;
using testing::write_file;

// Key of the one record these tests plant and inspect directly in the store's items map, past the
// code under test.
constexpr const char* kItem = "com.tolvaren.app/app-secrets";

// Joins the text without escaping, so a quote or backslash in the password would break the JSON.
// Tests compare the result byte for byte, which also pins the stored record to this one key with
// no spaces: "x" gives {"rclone_config_password":"x"}.
std::string record_with(const std::string& password) { return R"({"rclone_config_password":")" + password + "\"}"; }

// The mask drops the file type but keeps the set-id and sticky bits, so a match with 0600 also
// rules those out. A failed stat is reported and yields 0, since st starts zeroed.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class ConfigPassword : public FakeRcloneConfigTest {
 protected:
  // In this mode the encryption step ends after its probe, so each init costs exactly one rclone
  // call and the tests see the password logic alone.
  void SetUp() override { use_mode("no-support"); }

  // A fresh run over the shared store: init, then the password it holds.
  Result<std::string, std::string> run() {
    // A new object each time, so nothing remembered from an earlier run can answer: only the store
    // and the app folder carry over, as between two launches.
    SecurityRun r(store_);
    if (auto done = r.security.init(app_folder()); !done) return fail(done.error());
    return r.security.password();
  }

  std::shared_ptr<MemoryCredentialStore> store_ = std::make_shared<MemoryCredentialStore>();
};

TEST_F(ConfigPassword, FirstRunGeneratesAndStoresAPasswordThatLaterRunsKeep) {
  auto first = run();
  ASSERT_TRUE(first) << first.error();
  // Two random UUIDs of version 4: the third group starts with 4 and the fourth with 8, 9, a or b.
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  EXPECT_TRUE(std::regex_match(*first, std::regex("tolvaren-" + uuid + "-" + uuid))) << *first;
  // 9 characters of "tolvaren-", 36 for each UUID and 1 for the hyphen between them: 9 + 36 + 1 +
  // 36 = 82.
  EXPECT_EQ(first->size(), 82u);
  EXPECT_EQ(store_->items[kItem], record_with(*first));
  // The file is only a substitute for the store; once the store has taken the password, no second
  // copy may lie on disk.
  EXPECT_FALSE(std::filesystem::exists(fallback_file()));
  EXPECT_EQ(run().value(), *first);
}

TEST_F(ConfigPassword, SecondInitKeepsThePasswordAndRepeatsOnlyTheEncryptionStep) {
  SecurityRun r(store_);
  ASSERT_TRUE(r.security.init(app_folder()));
  const std::string password = r.security.password().value();
  // If the second init went back to the store, it would pick up this value and the password check
  // below would fail.
  store_->items[kItem] = record_with("changed-behind-our-back");
  // Taken after the first init, whose own reads are legitimate; only reads added by the second one
  // would count.
  const int reads = store_->reads;
  ASSERT_TRUE(r.security.init(app_folder()));
  EXPECT_EQ(r.security.password().value(), password);
  EXPECT_EQ(store_->reads, reads);
  EXPECT_EQ(calls().size(), 2u) << "the probe ran twice";
}

TEST_F(ConfigPassword, StoredPasswordIsUsedAsItStands) {
  // The outer spaces belong to the password. Trimming them would give a different one, which could
  // not open a configuration encrypted with the original.
  store_->items[kItem] = record_with("  spaced password ");
  EXPECT_EQ(run().value(), "  spaced password ");
  EXPECT_EQ(store_->writes, 0);
}

TEST_F(ConfigPassword, FallbackFileContentsYieldTheirPassword) {
  struct Case {
    const char* content;
    const char* password;
  };
  // The rule behind the table: trim outer white space, then decode only if the rest is canonical
  // Base64 and its bytes are UTF-8; otherwise the trimmed text itself is the password. "/w=="
  // decodes to the byte 0xFF, which UTF-8 never contains, so its four characters stand.
  const Case cases[] = {
      {"cGMwy7hglkSnUB==", "password-1"},         // Base64 as this application writes it
      {"  cGMwy7hglkSnUB==\n", "password-1"},     // white space around it
      {"cGFzc3dvcmQtMQ", "cGFzc3dvcmQtMQ"},       // unpadded: not canonical, taken as text
      {"/w==", "/w=="},                           // decodes to a byte that is not UTF-8
      {"plain password\n", "plain password"},     // text that is no Base64 at all
      {"dG9sdmFyZW4tw6k=", "tolvaren-\xc3\xa9"},  // UTF-8 beyond ASCII
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // The previous case copied its password into the store, and a stored password wins over the
    // file. Without this, later cases would get the first case's answer.
    store_->items.clear();
    write_file(fallback_file(), c.content);
    EXPECT_EQ(run().value(), c.password);
    EXPECT_EQ(store_->items[kItem], record_with(c.password)) << "copied into the store";
    EXPECT_EQ(read_file(fallback_file()), c.content) << "the file stays as it was";
  }
}

TEST_F(ConfigPassword, BlankStoredPasswordGivesWayToTheFallbackFile) {
  store_->items[kItem] = record_with(" \t ");
  write_file(fallback_file(), "ZmFsbGJhY2s=");
  EXPECT_EQ(run().value(), "fallback");
}

// A record of nothing but spaces counts as no password, not as a failed read, so generating is
// allowed and the new password replaces the blank record.
TEST_F(ConfigPassword, BlankStoredPasswordAndBlankFileGiveANewPassword) {
  store_->items[kItem] = record_with("   ");
  write_file(fallback_file(), " \n");
  auto password = run();
  ASSERT_TRUE(password);
  EXPECT_TRUE(password->starts_with("tolvaren-"));
  EXPECT_EQ(store_->items[kItem], record_with(*password));
}

TEST_F(ConfigPassword, UnreadableFallbackFileEndsInitialisationEvenWithAWritableStore) {
  // Opening a folder for reading works on Linux and the read then fails, whatever the user's
  // rights; a file with its permissions removed would still be readable for root.
  std::filesystem::create_directories(fallback_file());  // a folder where the file belongs
  SecurityRun r(store_);
  auto done = r.security.init(app_folder());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Failed to read fallback password file: Is a directory");
  EXPECT_EQ(r.security.password().error(), "rclone security is not initialized");
  // A file that exists but cannot be read may hold the password in use, so no new one may reach
  // the store, although the store would accept it.
  EXPECT_TRUE(store_->items.empty());
}

TEST_F(ConfigPassword, StoreThatCannotBeReadNeverLeadsToANewPassword) {
  // A locked keyring or a corrupted item may still hold the password that
  // encrypts the configuration.
  store_->items[kItem] = record_with("the real one");
  // Only reading fails; the item stays in the map, so the test can prove that it was neither
  // replaced nor removed.
  store_->read_error = CredentialError::platform("the item exists but its keyring is locked");
  SecurityRun r(store_);
  auto done = r.security.init(app_folder());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(),
            "Cannot obtain the rclone config password: Failed to read app secrets from keyring: Platform secure "
            "storage failure: the item exists but its keyring is locked; not generating a new one, as the stored "
            "password may still be needed for the encrypted rclone configuration");
  EXPECT_EQ(r.security.password().error(), "rclone security is not initialized");
  EXPECT_EQ(store_->items[kItem], record_with("the real one"));
  EXPECT_EQ(store_->writes, 0);
  // Not even the folder of the fallback file appears, so no new password was written there either.
  EXPECT_FALSE(std::filesystem::exists(fallback_file().parent_path()));
  EXPECT_TRUE(
      logs_.contains("Failed to read rclone config password from keyring: Failed to read app secrets from "
                     "keyring: Platform secure storage failure: the item exists but its keyring is locked"));
  EXPECT_TRUE(calls().empty()) << "rclone is not run without a password";

  // Second variant: the read succeeds but the record does not parse. The read error has to be
  // cleared, or it would be reported before the content is looked at.
  store_->items[kItem] = "{not json";
  store_->read_error.reset();
  auto corrupted = SecurityRun(store_).security.init(app_folder());
  ASSERT_FALSE(corrupted);
  EXPECT_TRUE(corrupted.error().starts_with(
      "Cannot obtain the rclone config password: Corrupted consolidated keychain entry: "))
      << corrupted.error();
  // The damaged record is left byte for byte, since overwriting it would destroy whatever could
  // still be recovered from it.
  EXPECT_EQ(store_->items[kItem], "{not json");
}

TEST_F(ConfigPassword, StoreThatCannotBeReadStillYieldsToTheFallbackFile) {
  // A failed read is not final by itself: the file is consulted first, and only when it has no
  // password either does init give up.
  store_->read_error = CredentialError::platform("locked");
  write_file(fallback_file(), "ZnJvbSB0aGUgZmlsZQ==");
  EXPECT_EQ(run().value(), "from the file");
}

TEST_F(ConfigPassword, WithoutAnyStoreTheFallbackFileIsWrittenOwnerOnlyAndReadBack) {
  // An unavailable store differs from a platform failure: there is no store that could be holding
  // an earlier password, so a new one may be generated.
  store_->read_error = CredentialError::unavailable("The name org.freedesktop.secrets was not provided");
  // Writing fails too, which leaves the file as the only place where the password can survive this
  // run.
  store_->write_error = store_->read_error;
  auto first = run();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->starts_with("tolvaren-"));
  EXPECT_EQ(read_file(fallback_file()), detail::base64_encode(*first));
  EXPECT_EQ(mode_of(fallback_file()), 0600u);
  EXPECT_EQ(mode_of(fallback_file().parent_path()), 0700u);
  EXPECT_TRUE(logs_.contains("Failed to store rclone config password in keyring: "));
  // The store still fails on reading, so an equal password can only have come from the file.
  EXPECT_EQ(run().value(), *first) << "the next launch reads the file";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fallback_file().parent_path()), {}), 1)
      << "no temporary file left";
}

TEST_F(ConfigPassword, StoreThatRefusesTheWriteGetsTheFallbackFile) {
  // Reads work and find nothing, which permits a new password; only saving it fails. The file must
  // then take it, or the next launch would generate another one.
  store_->write_error = CredentialError::platform("read-only");
  auto first = run();
  ASSERT_TRUE(first) << first.error();
  // Read back through the decoding rule that applies to fallback files, so the check holds for
  // what a later launch would get.
  EXPECT_EQ(detail::fallback_file_password(read_file(fallback_file())), *first);
  EXPECT_TRUE(
      logs_.contains("Failed to store rclone config password in keyring: Failed to store app secrets in "
                     "keyring: Platform secure storage failure: read-only"));
}

TEST_F(ConfigPassword, FallbackFolderThatCannotBeCreatedLeavesThePasswordUnset) {
  store_->read_error = CredentialError::unavailable("no bus");
  store_->write_error = store_->read_error;
  // A regular file under the folder's name makes creating the folder fail. With the store refusing
  // as well, the password could be kept nowhere, and init must fail rather than hand out one that
  // the next launch cannot know.
  write_file(app_folder() / "security", "a file in the folder's place");
  SecurityRun r(store_);
  auto done = r.security.init(app_folder());
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("Failed to create fallback password directory: ")) << done.error();
  EXPECT_FALSE(r.security.password());
}

TEST_F(ConfigPassword, CommandsGetThePasswordOnlyOnceItIsSet) {
  SecurityRun r(store_);
  platform::ProcessCommand command{.program = "rclone", .args = {"listremotes"}};
  EXPECT_EQ(r.security.apply(command).error(), "rclone security is not initialized");
  // A refused apply leaves the command as it was: no flag added and no environment entry.
  EXPECT_EQ(command.args, std::vector<std::string>{"listremotes"});
  EXPECT_TRUE(command.env.empty());
  EXPECT_EQ(r.security.check_encryption(config_file()).error(), "rclone security is not initialized");

  ASSERT_TRUE(r.security.init(app_folder()));
  platform::ProcessCommand fresh{.program = "rclone"};
  ASSERT_TRUE(r.security.apply(fresh));
  // Without this flag rclone could stop at a prompt for the password; with it, a missing or wrong
  // password is an error.
  EXPECT_EQ(fresh.args, std::vector<std::string>{"--ask-password=false"});
  // The password travels in the environment, not in the arguments, which process listings show to
  // other users.
  const std::vector<std::pair<std::string, std::string>> env{{"RCLONE_CONFIG_PASS", r.security.password().value()}};
  EXPECT_EQ(fresh.env, env);
}

TEST(ConfigSecurityText, Base64RoundTripsAndOnlyTheCanonicalFormDecodes) {
  // Lengths 0 to 6 meet each padding twice or more: none for 0, 3 and 6, one "=" for 2 and 5, two
  // for 1 and 4. The last text needs its explicit length, as it starts with a NUL that would
  // otherwise end it.
  const std::string texts[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(detail::base64_decode(detail::base64_encode(text)), text);
  }
  EXPECT_EQ(detail::base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(detail::base64_encode("fo"), "Zm8=");
  // In turn: padding missing, unused low bits set, data after padding, a single character of data,
  // padding in the middle, a space, and a character of the URL alphabet. "Zm9=" carries the bits
  // of "fo" plus a stray 1; accepting it would give two spellings for one text.
  for (const char* bad : {"Zm8", "Zm9=", "Zg=a", "Z===", "Zm8=Zm8=", "Zm 8", "Zm8_"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(detail::base64_decode(bad), std::nullopt);
  }
}

TEST(ConfigSecurityText, LastLineOfTheConfigFileOutput) {
  EXPECT_EQ(detail::last_line("Configuration file is stored at:\n/a/rclone.conf\n"), "/a/rclone.conf");
  EXPECT_EQ(detail::last_line("/a/rclone.conf"), "/a/rclone.conf");
  // Spaces and the carriage return around the line go, while the space inside the path stays.
  EXPECT_EQ(detail::last_line("x\n  /a b/rclone.conf \r\n"), "/a b/rclone.conf");
  // Only the final line break is dropped, so the last line here is the empty one; trimming all
  // breaks first would wrongly return "x".
  EXPECT_EQ(detail::last_line("x\n\n"), "");
  EXPECT_EQ(detail::last_line(""), "");
}

// --- The encryption step.

class ConfigEncryption : public FakeRcloneConfigTest {
 protected:
  Result<void, std::string> init() { return run_.security.init(app_folder()); }
  // Usable once init has set the password, even if init then failed in the encryption step.
  std::string password() { return run_.security.password().value(); }
  // Mirrors the line the fake writes per call, such as "call: [config] [file]"; the brackets keep
  // argument borders visible, so "a b" differs from "a" and "b".
  std::string call(const std::vector<std::string>& args) {
    std::string line = "call:";
    for (const auto& a : args) line += " [" + a + "]";
    return line;
  }
  // The call with the configuration password handed over.
  std::string with_pass(const std::vector<std::string>& args) { return call(args) + " pass=[" + password() + "]"; }
  // Probe and path lookup run without the password, and so without the --ask-password flag that
  // goes with it.
  std::string probe() { return call({"config", "encryption", "check", "--help"}) + " pass=[]"; }
  std::string config_file_call() { return call({"config", "file"}) + " pass=[]"; }
  std::string check() {
    return with_pass({"--ask-password=false", "--config", config_file().string(), "config", "encryption", "check"});
  }
  std::string set() {
    return with_pass({"--ask-password=false", "--config", config_file().string(), "config", "encryption", "set"});
  }

  // Must stay above run_: members are initialised in order of declaration, and run_ is built from
  // this pointer.
  std::shared_ptr<MemoryCredentialStore> store_ = std::make_shared<MemoryCredentialStore>();
  SecurityRun run_{store_};
};

TEST_F(ConfigEncryption, PlainConfigurationIsEncryptedWithThePasswordGivenTwiceAndVerified) {
  // The init after << runs only if the assertion fails; on success it would add calls and upset
  // the exact list below.
  ASSERT_TRUE(init()) << init().error();
  // The first check finds a plain configuration, which leads to set; the second check proves that
  // set took effect instead of relying on its exit code.
  EXPECT_EQ(calls(), (std::vector<std::string>{probe(), config_file_call(), check(), set(), check()}));
  // rclone asks for a new password and then for its confirmation, hence two equal lines.
  EXPECT_EQ(set_stdin(), password() + "\n" + password() + "\n");
  EXPECT_NE(read_file(config_file()).find("RCLONE_ENCRYPT_V0:"), std::string::npos);
  EXPECT_EQ(mode_of(config_file().parent_path()) & 0700, 0700u) << "the missing folder was created";
}

TEST_F(ConfigEncryption, EncryptedConfigurationEndsAfterTheFirstCheck) {
  write_file(config_file(), "RCLONE_ENCRYPT_V0:\nalready\n");
  ASSERT_TRUE(init());
  EXPECT_EQ(calls(), (std::vector<std::string>{probe(), config_file_call(), check()}));
  EXPECT_EQ(read_file(config_file()), "RCLONE_ENCRYPT_V0:\nalready\n");
}

TEST_F(ConfigEncryption, BuildWithoutTheCommandsIsLeftAloneAfterAWarning) {
  use_mode("no-support");
  ASSERT_TRUE(init());
  EXPECT_EQ(calls(), std::vector<std::string>{probe()});
  EXPECT_TRUE(logs_.contains(
      "This rclone build does not support `config encryption` commands; skipping encrypted-config enforcement"));
  EXPECT_FALSE(std::filesystem::exists(config_file()));
  EXPECT_TRUE(run_.security.password()) << "the password is set all the same";
}

TEST_F(ConfigEncryption, SupportIsReadFromEitherStreamInAnyCaseAndWhateverTheExitCode) {
  use_mode("help-on-stderr");
  ASSERT_TRUE(init());
  // The full sequence of probe, path lookup, check, set and check, so the help text was
  // recognised.
  EXPECT_EQ(calls().size(), 5u);
  EXPECT_FALSE(logs_.contains("This rclone build does not support"));
}

TEST_F(ConfigEncryption, FailuresOfTheStepsEndWithTheirTexts) {
  struct Case {
    const char* mode;
    std::string error;
  };
  // All cases share one configuration and one run_, so none may leave the file encrypted: the next
  // first check would then succeed and end init without an error.
  const Case cases[] = {
      {"config-file-fails", "rclone config file failed: cannot find the home folder"},
      {"config-file-blank", "Could not determine rclone config path"},
      {"set-fails", "Could not enable rclone config encryption. stderr: boom stdout: some output"},
      {"set-does-nothing", "rclone config encryption could not be verified after setup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    use_mode(c.mode);
    auto done = init();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error);
    EXPECT_TRUE(run_.security.password()) << "only the encryption was not completed";
  }
}

TEST_F(ConfigEncryption, ConfigurationInAPlaceThatCannotBeCreatedFails) {
  write_file(config_file().parent_path(), "a file where the folder belongs");
  auto done = init();
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("Failed to create rclone config directory: ")) << done.error();
}

TEST_F(ConfigEncryption, RcloneThatCannotBeStartedFailsTheProbe) {
  // An empty folder as the whole PATH, with the override variable unset, leaves no rclone to find.
  // The guards are named so that they last for both calls below.
  testing::TempDir empty;
  testing::ScopedEnv no_override(kRclonePathVariable, std::nullopt);
  testing::ScopedEnv path("PATH", empty.path().string());
  auto done = init();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Failed to probe rclone config encryption support: No such file or directory");
  // This gets past the "not initialized" answer, so the password was already set when the probe
  // failed.
  EXPECT_EQ(run_.security.check_encryption(config_file()).error(),
            "Failed to check rclone config encryption: No such file or directory");
}

}  // namespace
}  // namespace tolvaren::sidecar
