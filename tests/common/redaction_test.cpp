#include "common/redaction.h"

#include <gtest/gtest.h>

#include <utility>

namespace tolvaren {
namespace {

TEST(RedactSecrets, ConnectionStringsLoseOnlyTheirSecretValues) {
  const std::pair<const char*, const char*> cases[] = {
      {":sftp,host=h,pass=p:dir", ":sftp,host=h,pass=<redacted>:dir"},
      {":s3,secret_access_key=\"x,y\",region=eu:", ":s3,secret_access_key=<redacted>,region=eu:"},
      {"remote,token='it''s':", "remote,token=<redacted>:"},
      {"remote,no_check_certificate:dir", "remote,no_check_certificate:dir"},
      {":local,pass=p", ":local,pass=<redacted>"},
      {"gdrive:folder,pass=not-a-parameter", "gdrive:folder,pass=not-a-parameter"},
      {"alias:", "alias:"},
      {"", ""},
      // Inside a longer text: a log line, a JSON value, an activity entry.
      {"Cloud path: sftp,user=me,pass=hunter2:backup", "Cloud path: sftp,user=me,pass=<redacted>:backup"},
      {R"({"fs":":sftp,pass=hunter2:x","n":1})", R"({"fs":":sftp,pass=<redacted>:x","n":1})"},
      {"listing 'work,Token=abc:' failed", "listing 'work,Token=<redacted>:' failed"},
      {"a,b and 1,2 stay", "a,b and 1,2 stay"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_secrets(in), out) << in;
}

TEST(RedactSecrets, AddressesLoseTheirPasswordQueryAndFragmentValues) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://acct.blob.core.windows.net/c/f.bin?sv=2024&se=x&sig=abc%2Fdef",
       "https://acct.blob.core.windows.net/c/f.bin?sv=<redacted>&se=<redacted>&sig=<redacted>"},
      {"GET http://127.0.0.1:53682/auth?state=s3cr3t status: 200",
       "GET http://127.0.0.1:53682/auth?state=<redacted> status: 200"},
      {"sftp://me:hunter2@host:22/dir", "sftp://me:<redacted>@host:22/dir"},
      {"http://localhost:80@evil.example.com/", "http://localhost:<redacted>@evil.example.com/"},
      {"https://h/cb#access_token=t&x", "https://h/cb#access_token=<redacted>&<redacted>"},
      {"see 'https://h/p?opaque' now", "see 'https://h/p?<redacted>' now"},
      {"https://user@host/plain/path", "https://user@host/plain/path"},
      {"two: https://a/?k=1 and ftp://b/?k=2", "two: https://a/?k=<redacted> and ftp://b/?k=<redacted>"},
      {"no scheme ://x?y=1", "no scheme ://x?y=1"},
      // An address inside a connection string's value.
      {":azureblob,sas_url='https://a.net/c?sig=zz':dir", ":azureblob,sas_url='https://a.net/c?sig=<redacted>':dir"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_secrets(in), out) << in;
}

TEST(RedactSecrets, SecretNames) {
  for (const char* name : {"pass", "SftpPassword", "access_token", "client_secret", "api_key", "Credentials", "Auth"}) {
    EXPECT_TRUE(is_secret_name(name)) << name;
  }
  for (const char* name : {"host", "user", "region", "state", ""}) EXPECT_FALSE(is_secret_name(name)) << name;
}

}  // namespace
}  // namespace tolvaren
