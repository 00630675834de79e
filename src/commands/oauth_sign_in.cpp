/*
 * Creates an rclone remote that needs a browser sign-in. `authorize_and_create_remote` starts
 * `rclone authorize` as a child; a thread reads its standard error while the caller reads standard
 * output until a JSON token line comes. Both readers offer the printed addresses to one shared
 * page object, which opens at most one of them. The child is ended whatever the outcome. For
 * OneDrive the token then serves one Graph request for the drive, whose failure does not stop the
 * sign-in. Last, the token and the merged parameters go to the remote-control server.
 */
#include "commands/oauth_sign_in.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "auth_session/auth_session.h"
#include "commands/account_activity.h"
#include "common/json.h"
#include "common/redaction.h"
#include "common/text.h"
#include "common/utf8.h"
#include "net/curl_support.h"
#include "platform_base/pipe_lines.h"
#include "platform_base/process.h"
#include "sidecar/rclone_binary.h"
#include "telemetry/logger.h"

namespace tolvaren::commands {

namespace {

constexpr std::string_view kTarget = kCommandsAccountsTarget;
// Used by the drive lookup; the sign-in around it logs under the accounts target.
constexpr std::string_view kRcClientTarget = "tolvaren_lib::sidecar::rc_client";

// Opens the first sign-in page rclone prints, once: rclone prints the
// address again in other words, and with a custom client also the redirect
// address to register, which is no page to show. Shared by the readers of
// both of the child's outputs.
class SignInPage {
 public:
  void offer(std::string_view line) {
    if (line.find("Redirect URL") != std::string_view::npos) return;
    const auto address = find_sign_in_address(line);
    // The empty test comes first, so that a line without an address does not use up the one
    // opening. `exchange` reads and sets the flag in one step: when the watcher thread and the
    // token reader both hold an address, one of them sees false and opens it.
    if (address.empty() || opened_.exchange(true)) return;
    (void)auth_session::open_auth_session_url(std::string(address));
  }

 private:
  std::atomic<bool> opened_{false};
};

// A line of the child's as the log shows it: the values of a JSON object's
// secret-named keys, and the secrets of the addresses in it, replaced.
std::string echoed(std::string_view line) {
  // A line that opens with a brace but does not parse as an object falls through to the plain text
  // redaction at the end.
  if (line.starts_with('{')) {
    if (auto object = parse_json_strict(line); object && object->is_object()) {
      for (auto& [key, value] : object->items()) {
        if (is_secret_name(key)) value = std::string(kRedacted);
      }
      // `replace` matters here: the default handler throws on invalid UTF-8, and an exception
      // leaving the detached watcher thread would end the whole process. The dumped text is
      // redacted once more for addresses inside the values.
      return redact_secrets(object->dump(-1, ' ', false, Json::error_handler_t::replace));
    }
  }
  return redact_secrets(line);
}

// A text test, not a parse: the line must begin with the brace, so the caller has to trim it
// first, and a sentence that merely mentions `access_token` does not pass.
bool is_token_line(std::string_view line) {
  return !line.empty() && line.front() == '{' && line.find("access_token") != std::string_view::npos;
}

// Logs every line of the sign-in child's standard error and opens the
// addresses in it. Lives until the pipe closes; the caller may stop waiting
// for it, so it owns everything it touches.
std::future<void> watch_authorize_stderr(platform::UniqueFd stderr_fd, std::shared_ptr<SignInPage> page) {
  // A promise and a detached thread rather than `std::async`, whose future would block in its
  // destructor until the pipe closes. This future can be dropped while the thread is still
  // reading.
  std::promise<void> finished;
  auto done = finished.get_future();
  std::thread([fd = std::move(stderr_fd), page = std::move(page), finished = std::move(finished)]() mutable {
    platform::PipeLineReader reader(std::move(fd));
    for (;;) {
      auto next = reader.next();
      // Ends on a read error as well as at the end of the pipe. Reading goes on after the page was
      // opened, because a child whose standard error is not drained can block on a full pipe and
      // would then not print its token.
      if (!next || next->status != platform::PipeLineReader::Status::Line) break;
      const std::string line(trim_ascii_space(lossy_utf8(next->line)));
      telemetry::info(kTarget, "rclone authorize stderr: {}", echoed(line));
      page->offer(line);
    }
    // Reached on each way out of the loop; the caller's bounded wait on the future ends here.
    finished.set_value();
  }).detach();
  return done;
}

// A time-out is kept apart from a failure because it carries no text from the reader;
// `run_authorize` supplies the message.
enum class TokenOutcome { Found, Failed, TimedOut };

struct TokenReading {
  TokenOutcome outcome;
  std::string text;  // the token, or the error
};

// Reads standard output up to the first token line. The deadline is a point in time, not a wait
// per line, so a talkative child cannot stretch it: with five minutes allowed, a line after four
// leaves one minute for the rest.
TokenReading read_token(platform::PipeLineReader& out, SignInPage& page,
                        std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto next = out.next(deadline);
    if (!next) return {TokenOutcome::Failed, next.error()};
    switch (next->status) {
      case platform::PipeLineReader::Status::TimedOut:
        return {TokenOutcome::TimedOut, {}};
      case platform::PipeLineReader::Status::End:
        // The child closed its output without printing a token, for instance because it gave up on
        // the sign-in.
        return {TokenOutcome::Failed, "Could not extract token from OAuth response. Please try again."};
      case platform::PipeLineReader::Status::Line:
        break;
    }
    // Stricter than the standard-error reader, which replaces bad bytes: a replaced byte inside
    // the token would change it unnoticed.
    if (!is_valid_utf8(next->line)) return {TokenOutcome::Failed, "stream did not contain valid UTF-8"};
    const std::string_view line = trim_ascii_space(next->line);
    // Unlike standard error, this output is not echoed to the log, since the token arrives on it.
    page.offer(line);
    // `line` is a view into `next`, which ends with this pass of the loop, so the token is copied
    // out.
    if (is_token_line(line)) return {TokenOutcome::Found, std::string(line)};
  }
}

Result<std::string, std::string> run_authorize(const sidecar::ConfigSecurity& security, const std::string& type,
                                               const std::map<std::string, std::string>& parameters,
                                               const OAuthSettings& settings) {
  telemetry::info(kTarget, "Running rclone authorize {}", type);
  // rclone is told not to open a browser because `SignInPage` does that. With no standard input
  // the child cannot sit waiting for an answer at a prompt.
  platform::ProcessCommand command{.program = sidecar::rclone_command_path(),
                                   .args = {"authorize", type, "--auth-no-open-browser"},
                                   .stdin_mode = platform::Stdio::Null,
                                   .stdout_mode = platform::Stdio::Pipe,
                                   .stderr_mode = platform::Stdio::Pipe};
  // A token is issued for a scope, so the scope has to be known at sign-in already. The other
  // parameters wait until the remote is created, where this one is passed again.
  if (type == "drive") {
    if (const auto scope = parameters.find("scope"); scope != parameters.end()) {
      command.args.push_back("--drive-scope");
      command.args.push_back(scope->second);
    }
  }
  // Must come before the spawn; if it fails, no child has been started and there is nothing to
  // clean up.
  if (auto applied = security.apply(command); !applied) return fail(applied.error());

  auto child = platform::Process::spawn(command);
  if (!child) return fail(fmt::format("Failed to run rclone authorize: {}", child.error()));
  auto stdout_fd = child->take_stdout();
  if (!stdout_fd.valid()) return fail(std::string("Failed to capture rclone authorize stdout"));
  auto stderr_fd = child->take_stderr();
  if (!stderr_fd.valid()) return fail(std::string("Failed to capture rclone authorize stderr"));

  // Shared ownership, because the watcher thread may outlive this function when the last wait
  // below runs out.
  auto page = std::make_shared<SignInPage>();
  // Started before standard output is read, so that both pipes are drained side by side.
  auto stderr_done = watch_authorize_stderr(std::move(stderr_fd), page);
  platform::PipeLineReader out(std::move(stdout_fd));
  auto reading = read_token(out, *page, std::chrono::steady_clock::now() + settings.token_wait);
  // This switch only logs. Returning from here would skip ending the child, so the result is
  // handed out by the second switch after the clean-up.
  switch (reading.outcome) {
    case TokenOutcome::Found:
      telemetry::info(kTarget, "Token captured, terminating rclone authorize process");
      break;
    case TokenOutcome::Failed:
      telemetry::warn(kTarget, "OAuth token extraction failed; terminating rclone authorize process");
      break;
    case TokenOutcome::TimedOut:
      telemetry::warn(kTarget, "OAuth timed out; terminating rclone authorize process");
      break;
  }
  (void)child->terminate();
  // A failed wait and one that ran out are treated alike: the child is killed, and the `wait`
  // after it collects its exit status.
  if (auto ended = child->wait_for(std::chrono::seconds(5)); !ended || !*ended) {
    // A child that ignores the request is not left running behind us.
    (void)child->kill();
    (void)child->wait();
  }
  (void)stderr_done.wait_for(settings.stderr_wait);

  // The child has been dealt with by now, so each outcome can return.
  switch (reading.outcome) {
    case TokenOutcome::Found:
      return std::move(reading.text);
    case TokenOutcome::Failed:
      return fail(std::move(reading.text));
    case TokenOutcome::TimedOut:
      break;
  }
  return fail(std::string("OAuth timed out after 5 minutes. Please try again."));
}

// Turns a failed lookup into a warning and the bare type `personal`: the user has already signed
// in, and the remote can still be created without a drive id.
DrivePairs onedrive_drive_pairs(const std::string& token, const OAuthSettings& settings) {
  telemetry::info(kTarget, "Discovering OneDrive drive via Graph API");
  auto drive = discover_onedrive_drive(token, settings);
  if (!drive) {
    telemetry::warn(kTarget, "Failed to discover OneDrive drive: {}. Will write config without drive_id.",
                    drive.error());
    return {{"drive_type", "personal"}};
  }
  telemetry::info(kTarget, "OneDrive drive discovered: id={}, type={}", drive->id, drive->type);
  return {{"drive_id", drive->id}, {"drive_type", drive->type}};
}

// --- Microsoft Graph

struct GraphReply {
  long status = 0;
  std::string reason;  // the status line's reason phrase, when the server sent one
  std::string body;
};

// libcurl may deliver the body in several pieces, so each is appended. Returning a count other
// than the one received would make libcurl abort the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Keeps the reason phrase of the last status line ("HTTP/1.1 401 Unauthorized").
std::size_t read_status_line(char* data, std::size_t size, std::size_t count, void* out) {
  const std::string_view line(data, size * count);
  // libcurl calls this once per header line, and the other headers pass by untouched. A later
  // status line, such as the one after an interim reply, overwrites the earlier reason.
  if (line.starts_with("HTTP/")) {
    const auto code_start = line.find(' ');
    // In `HTTP/1.1 401 Unauthorized` the spaces are at 8 and 12, and the text from 12 on, trimmed,
    // is the reason. Without a first space the second search is skipped, since `npos + 1` wraps to
    // 0 and would search from the start.
    const auto reason_start = code_start == std::string_view::npos ? code_start : line.find(' ', code_start + 1);
    auto& reason = *static_cast<std::string*>(out);
    reason = reason_start == std::string_view::npos ? "" : std::string(trim_ascii_space(line.substr(reason_start)));
  }
  return size * count;
}

// Stands in when the server sent no reason phrase, as HTTP/2 has none. A status outside the list
// gives an empty text, and the error message then shows the bare number.
std::string_view standard_reason(long status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

Result<GraphReply, std::string> get_my_drive(const std::string& access_token, const OAuthSettings& settings) {
  // libcurl's global set-up has to be done before a handle is created.
  if (auto ready = net::ensure_curl_initialised(); !ready) {
    return fail(fmt::format("Failed to create HTTP client: {}", ready.error()));
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return fail(std::string("Failed to create HTTP client: libcurl could not be initialised"));
  char error_buffer[CURL_ERROR_SIZE] = {};
  const std::string url = settings.graph_base_url + "/v1.0/me/drive?$select=id,driveType";
  const std::string authorization = "Authorization: Bearer " + access_token;
  // libcurl does not copy the header list, so it has to stay alive until the request is over; the
  // owner frees it on each way out.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(curl_slist_append(nullptr, authorization.c_str()),
                                                                      &curl_slist_free_all);
  GraphReply reply;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, &read_status_line);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &reply.reason);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(settings.graph_timeout.count()));
  // Keeps libcurl from using signals for its time-outs, which is unsafe in a process with several
  // threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl.get(), CURLOPT_FORBID_REUSE, 1L);
  // The bearer token must never follow a redirect to another host.
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
  if (const auto code = curl_easy_perform(curl.get()); code != CURLE_OK) {
    return fail(fmt::format("Graph API request failed: {}", net::curl_failure_text(curl.get(), code, error_buffer)));
  }
  // An HTTP error such as 401 also gets here, because libcurl counts a completed exchange as
  // success; the caller has to judge the status.
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  if (reply.reason.empty()) reply.reason = standard_reason(reply.status);
  return reply;
}

}  // namespace

// The result is a view into `line` and lives no longer than the text behind it;
// `SignInPage::offer` copies it before opening.
std::string_view find_sign_in_address(std::string_view line) {
  auto start = line.find("http://");
  // Preference, not position, decides: a line with an https address followed by an http one gives
  // the http one.
  if (start == std::string_view::npos) start = line.find("https://");
  if (start == std::string_view::npos) return {};
  auto address = line.substr(start);
  std::size_t end = 0;
  while (end < address.size() && !is_ascii_space(address[end])) ++end;
  return address.substr(0, end);
}

Result<OneDriveDrive, std::string> discover_onedrive_drive(const std::string& token_text,
                                                           const OAuthSettings& settings) {
  telemetry::info(kRcClientTarget, "Discovering OneDrive drive via Microsoft Graph API");
  auto parsed_token = parse_json_strict(token_text);
  if (!parsed_token) return fail(fmt::format("Failed to parse token JSON: {}", parsed_token.error()));
  Json& token = *parsed_token;
  // The checks run in this order because each relies on the one before: a key can be looked up
  // only in an object, and reading a non-string as a string would throw.
  if (!token.is_object() || !token.contains("access_token") || !token["access_token"].is_string()) {
    return fail(std::string("Token JSON missing access_token field"));
  }
  auto reply = get_my_drive(token["access_token"].get<std::string>(), settings);
  if (!reply) return fail(reply.error());
  // Parsed before the status is judged, because an error reply carries its message as JSON too. A
  // body that is not JSON ends here whatever its status.
  auto parsed_body = parse_json_strict(reply->body);
  if (!parsed_body) return fail(fmt::format("Failed to parse Graph API response: {}", parsed_body.error()));
  Json& body = *parsed_body;
  // For a 401 whose body says `Token expired` the user reads `Graph API error (401 Unauthorized):
  // Token expired`; without a usable message the last part is `Unknown error`.
  if (reply->status < 200 || reply->status > 299) {
    std::string message = "Unknown error";
    if (body.is_object() && body.contains("error") && body["error"].is_object() && body["error"].contains("message") &&
        body["error"]["message"].is_string()) {
      message = body["error"]["message"].get<std::string>();
    }
    const auto status =
        reply->reason.empty() ? std::to_string(reply->status) : fmt::format("{} {}", reply->status, reply->reason);
    return fail(fmt::format("Graph API error ({}): {}", status, message));
  }
  if (!body.is_object() || !body.contains("id") || !body["id"].is_string()) {
    return fail(std::string("Graph API response missing drive id"));
  }
  // The id is required, but a missing or non-text `driveType` leaves `personal`, the same type
  // that `onedrive_drive_pairs` falls back to.
  OneDriveDrive drive{body["id"].get<std::string>(), "personal"};
  if (body.contains("driveType") && body["driveType"].is_string()) drive.type = body["driveType"].get<std::string>();
  telemetry::info(kRcClientTarget, "Discovered OneDrive drive: id={}, type={}", drive.id, drive.type);
  return drive;
}

Result<void, std::string> authorize_and_create_remote(const sidecar::RcClient& rc,
                                                      const sidecar::ConfigSecurity& security, const std::string& name,
                                                      const std::string& type,
                                                      const std::map<std::string, std::string>& parameters,
                                                      const OAuthSettings& settings) {
  // Nothing is sent to the remote-control server until a token is there, so a cancelled or
  // timed-out sign-in leaves no half-made remote.
  auto token = run_authorize(security, type, parameters, settings);
  if (!token) return fail(token.error());
  DrivePairs drive_pairs;
  if (type == "onedrive") drive_pairs = onedrive_drive_pairs(*token, settings);

  telemetry::info(kTarget, "Creating remote '{}' via rclone remote control", name);
  // The caller's parameters win over the looked-up drive, as they would on
  // rclone's command line where later pairs override earlier ones.
  std::map<std::string, std::string> remote_parameters(drive_pairs.begin(), drive_pairs.end());
  for (const auto& [key, value] : parameters) remote_parameters[key] = value;
  // Set last, so the fresh token replaces any `token` among the caller's parameters. It is moved
  // out here, which is why the drive lookup has to come earlier.
  remote_parameters["token"] = std::move(*token);
  if (auto created = rc.create_remote_non_interactive(name, type, remote_parameters); !created) {
    return fail(fmt::format("Failed to create remote: {}", created.error().message()));
  }
  telemetry::info(kTarget, "Remote '{}' created successfully", name);
  return {};
}

}  // namespace tolvaren::commands
