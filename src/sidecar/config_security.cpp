/*
 * Obtains the one password for rclone's configuration and has rclone encrypt the configuration
 * with it. `init` settles the password first, through `obtain_password`, which tries the app
 * secrets, then the fallback file, then `generate_and_store`. `enforce_encryption` runs after
 * that, because `apply` and `check_encryption` fail while `password_` is unset. `mutex_` guards
 * `password_` alone, while the secrets lock spans the loading and saving of the stored record.
 * Failures travel up as text in a Result.
 */
#include "sidecar/config_security.h"

#include <system_error>

#include "common/utf8.h"
#include "common/uuid.h"
#include "platform_base/file_system.h"
#include "sidecar/config_security_internal.h"
#include "sidecar/rclone_binary.h"
#include "telemetry/logger.h"

namespace tolvaren::sidecar {
namespace {

constexpr std::string_view kTarget = "tolvaren_lib::sidecar::config_security";
// A character's index here is its six-bit value. `base64_encode` indexes this text and
// `base64_decode` searches it, so the order must not change.
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Bytes that are not UTF-8 are an error rather than being repaired, since a replaced character
// would silently give a different password.
Result<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  auto content = platform::read_whole_file(path);
  if (!content) return fail(content.error().message());
  if (!is_valid_utf8(*content)) return fail(std::string("stream did not contain valid UTF-8"));
  return std::move(*content);
}

Result<void, std::string> write_fallback_file(const std::filesystem::path& path, const std::string& password) {
  if (auto created = platform::create_private_folder(path.parent_path()); !created) {
    return fail("Failed to create fallback password directory: " + created.error().message());
  }
  // Windows would protect the bytes for the user and hide the file; here the
  // owner-only modes of the file and its folder do that work.
  // Written in one step: a torn or lost file would lose the only copy of the
  // password that encrypts the configuration.
  if (auto written = platform::write_private_file_atomically(path, detail::base64_encode(password)); !written) {
    return fail("Failed to write fallback password file: " + written.error().message());
  }
  return {};
}

// A stored password of nothing but white space counts as missing: `obtain_password` looks further
// and `generate_and_store` replaces it.
bool blank(const std::optional<std::string>& text) { return !text || detail::trim(*text).empty(); }

}  // namespace

namespace detail {

// Packs up to three bytes into a 24-bit group, with zero for missing bytes, and cuts it into four
// six-bit indexes. A group of n bytes fills n + 1 characters and the rest become '='. "Hi" gives
// the group 0x486900, the indexes 18, 6 and 36, and the text "SGk=".
std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      out += k <= n ? kBase64Alphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
  return out;
}

// Strict inverse of `base64_encode`: a length that is not a multiple of four, a character outside
// the alphabet or misplaced padding gives nullopt. Empty text decodes to an empty string.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t padding = 0;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=') {
        // One character carries six bits, too few for a byte, so "S===" is rejected here.
        if (!last || k < 2) return std::nullopt;
        ++padding;
        group <<= 6;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after padding
      const auto pos = kBase64Alphabet.find(c);
      if (pos == std::string_view::npos) return std::nullopt;
      group = (group << 6) | static_cast<std::uint32_t>(pos);
    }
    // Canonical form: the bits that padding leaves over must be zero.
    if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0)) return std::nullopt;
    // "SGk=" makes the group 0x486900 and yields the two bytes 0x48 and 0x69. "SGl=" makes
    // 0x486940 and has already been rejected for its low byte.
    for (std::size_t k = 0; k < 3 - padding; ++k) out += static_cast<char>((group >> (16 - 8 * k)) & 0xFF);
  }
  return out;
}

// The result is a view into `text`, which must outlive it; callers that pass a temporary copy the
// view into a string within the same expression. White space alone gives an empty view.
std::string_view trim(std::string_view text) {
  const auto begin = text.find_first_not_of(kWhiteSpace);
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(kWhiteSpace);
  return text.substr(begin, end - begin + 1);
}

// Base64, the form `write_fallback_file` stores, is tried first; content that does not decode to
// UTF-8 is taken as the password itself. "abcd" decodes to 0x69 0xB7 0x1D, which is not UTF-8, so
// it stays "abcd". Blank content gives nullopt, and `obtain_password` goes on as if there were no
// file.
std::optional<std::string> fallback_file_password(std::string_view content) {
  const std::string_view trimmed = trim(content);
  if (trimmed.empty()) return std::nullopt;
  if (auto decoded = base64_decode(trimmed); decoded && is_valid_utf8(*decoded)) return decoded;
  return std::string(trimmed);
}

// One final newline is dropped first, since otherwise the text after the last newline would be
// empty. "Path:\n/a/rclone.conf\r\n" gives "/a/rclone.conf", with the carriage return removed by
// the trim.
std::string last_line(std::string_view output) {
  if (output.ends_with('\n')) output.remove_suffix(1);
  const auto newline = output.rfind('\n');
  if (newline != std::string_view::npos) output.remove_prefix(newline + 1);
  return std::string(trim(output));
}

std::string generate_password() { return "tolvaren-" + new_uuid_v4() + "-" + new_uuid_v4(); }

}  // namespace detail

std::filesystem::path fallback_password_path(const std::filesystem::path& app_data_folder) {
  return app_data_folder / "security" / "rclone_config_password";
}

ConfigSecurity::ConfigSecurity(secrets::AppSecrets& secrets) : secrets_(secrets) {}

// A password that is already set is kept and only the encryption is enforced again, so a call that
// failed in that second step can be repeated.
Result<void, std::string> ConfigSecurity::init(const std::filesystem::path& app_data_folder) {
  if (!password()) {
    auto obtained = obtain_password(app_data_folder);
    if (!obtained) return fail(obtained.error());
    set_password(std::move(*obtained));
  }
  return enforce_encryption();
}

Result<std::string, std::string> ConfigSecurity::password() const {
  std::lock_guard lock(mutex_);
  if (!password_) return fail(std::string(kNotInitialized));
  return *password_;
}

void ConfigSecurity::set_password(std::string value) {
  std::lock_guard lock(mutex_);
  // Two threads in `init` may both find the password unset and obtain one; the first to get here
  // wins and the later value is dropped.
  if (!password_) password_ = std::move(value);
}

Result<void, std::string> ConfigSecurity::apply(platform::ProcessCommand& command) const {
  auto pass = password();
  if (!pass) return fail(pass.error());
  // The password travels in the environment and so does not appear among the arguments.
  command.env.emplace_back(kConfigPassVariable, std::move(*pass));
  command.args.emplace_back("--ask-password=false");
  return {};
}

Result<bool, std::string> ConfigSecurity::check_encryption(const std::filesystem::path& config_path) const {
  platform::ProcessCommand command{.program = rclone_command_path()};
  if (auto applied = apply(command); !applied) return fail(applied.error());
  command.args.insert(command.args.end(), {"--config", config_path.string(), "config", "encryption", "check"});
  auto ran = platform::run_captured(std::move(command));
  if (!ran) return fail("Failed to check rclone config encryption: " + ran.error());
  // An unsuccessful exit is false, not an error: `enforce_encryption` takes it before setup as the
  // reason to encrypt, and afterwards as a failed verification.
  return ran->status.success();
}

Result<std::string, std::string> ConfigSecurity::obtain_password(const std::filesystem::path& app_data_folder) {
  // Kept rather than returned at once, since the fallback file may still supply the password. Its
  // kind later decides whether a new one may be generated.
  std::optional<secrets::SecretsError> store_error;
  {
    auto held = secrets_.lock();
    auto record = secrets_.load_secrets(held);
    if (!record) {
      store_error = record.error();
    } else if (!blank((*record)->rclone_config_password)) {
      return *(*record)->rclone_config_password;
    }
  }
  if (store_error) {
    telemetry::warn(kTarget, "Failed to read rclone config password from keyring: {}", store_error->message());
  }

  const auto path = fallback_password_path(app_data_folder);
  auto status = platform::file_status(path);
  if (status && *status) {
    auto content = read_text_file(path);
    if (!content) return fail("Failed to read fallback password file: " + content.error());
    // The password is also offered to the store, which a later run asks first. A failure there is
    // ignored because the file remains and can serve again.
    if (auto password = detail::fallback_file_password(*content)) {
      (void)secrets_.set_secret(*password);
      return std::move(*password);
    }
  } else if (!status) {
    // The file may be there: a new password must not take its place.
    return fail("Failed to read fallback password file: " + status.error().message());
  }

  // A store that is there but cannot be read may hold the password that
  // encrypts the configuration; a new one would lock the user out of it.
  if (store_error && !store_error->store_unavailable()) {
    return fail("Cannot obtain the rclone config password: " + store_error->message() +
                "; not generating a new one, as the stored password may still be needed for the encrypted "
                "rclone configuration");
  }
  // Reached when the store has no password or is unavailable, and the fallback file is absent or
  // blank.
  return generate_and_store(app_data_folder);
}

Result<std::string, std::string> ConfigSecurity::generate_and_store(const std::filesystem::path& app_data_folder) {
  std::string password = detail::generate_password();
  std::string store_error;
  {
    // Read and write under one hold of the secrets lock, so that a password
    // stored meanwhile is kept rather than replaced.
    auto held = secrets_.lock();
    auto record = secrets_.load_secrets(held);
    if (!record) {
      store_error = record.error().message();
    } else if (!blank((*record)->rclone_config_password)) {
      return *(*record)->rclone_config_password;
    } else {
      (*record)->rclone_config_password = password;
      auto saved = secrets_.save_secrets(held, **record);
      if (saved) return password;
      store_error = saved.error().message();
    }
  }
  telemetry::warn(kTarget, "Failed to store rclone config password in keyring: {}", store_error);
  // The store did not take the password, so a failed write must fail the call: otherwise the
  // configuration could be encrypted with a password that the next run cannot find.
  if (auto written = write_fallback_file(fallback_password_path(app_data_folder), password); !written) {
    return fail(written.error());
  }
  return password;
}

Result<void, std::string> ConfigSecurity::enforce_encryption() {
  const std::string program = rclone_command_path();

  // The exit status is not looked at; what counts is whether the help text names the command, on
  // either stream and in any letter case.
  auto probe = platform::run_captured({.program = program, .args = {"config", "encryption", "check", "--help"}});
  if (!probe) return fail("Failed to probe rclone config encryption support: " + probe.error());
  const std::string help = ascii_lower(lossy_utf8(probe->out)) + "\n" + ascii_lower(lossy_utf8(probe->err));
  if (help.find("rclone config encryption check") == std::string::npos) {
    telemetry::warn(kTarget,
                    "This rclone build does not support `config encryption` commands; skipping encrypted-config "
                    "enforcement");
    return {};
  }

  auto located = platform::run_captured({.program = program, .args = {"config", "file"}});
  if (!located) return fail("Failed to resolve rclone config path: " + located.error());
  if (!located->status.success()) {
    return fail("rclone config file failed: " + std::string(detail::trim(lossy_utf8(located->err))));
  }
  const std::filesystem::path config_path = detail::last_line(lossy_utf8(located->out));
  if (config_path.empty()) return fail(std::string("Could not determine rclone config path"));

  // A bare file name has no parent folder to create; `ec` then stays clear and the check below
  // passes.
  std::error_code ec;
  if (config_path.has_parent_path()) std::filesystem::create_directories(config_path.parent_path(), ec);
  if (ec) return fail("Failed to create rclone config directory: " + ec.message());
  if (auto created = platform::create_private_file(config_path); !created) {
    return fail("Failed to create rclone config file: " + created.error().message());
  }

  auto encrypted = check_encryption(config_path);
  if (!encrypted) return fail(encrypted.error());
  if (*encrypted) return {};

  // The password never changes once set, so this copy, fed to the prompts, equals the one that
  // `apply` puts in the environment.
  auto pass = password();
  if (!pass) return fail(pass.error());
  platform::ProcessCommand command{.program = program,
                                   .stdin_mode = platform::Stdio::Pipe,
                                   .stdout_mode = platform::Stdio::Pipe,
                                   .stderr_mode = platform::Stdio::Pipe};
  if (auto applied = apply(command); !applied) return fail(applied.error());
  command.args.insert(command.args.end(), {"--config", config_path.string(), "config", "encryption", "set"});
  auto child = platform::Process::spawn(command);
  if (!child) return fail("Failed to enable rclone config encryption: " + child.error());
  // The new password and its confirmation.
  if (auto fed = child->write_stdin(*pass + "\n" + *pass + "\n"); !fed) {
    (void)child->kill();
    (void)child->wait_with_output();
    return fail("Failed to provide rclone config encryption password: " + fed.error());
  }
  auto finished = child->wait_with_output();
  if (!finished) return fail("Failed to wait for rclone config encryption command: " + finished.error());
  if (!finished->status.success()) {
    return fail(
        "Could not enable rclone config encryption. stderr: " + std::string(detail::trim(lossy_utf8(finished->err))) +
        " stdout: " + std::string(detail::trim(lossy_utf8(finished->out))));
  }

  // A successful exit of the set command is not taken as proof: the check that failed before must
  // now pass with the same password.
  auto verified = check_encryption(config_path);
  if (!verified) return fail(verified.error());
  if (!*verified) return fail(std::string("rclone config encryption could not be verified after setup"));
  return {};
}

}  // namespace tolvaren::sidecar
