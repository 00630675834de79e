/*
 * Answers what the page in the window asks of the shell. handle_page_message is the way in: it
 * drops messages from foreign pages, posts application commands to the command host's loop, and
 * runs built-in operations itself once the grant check has passed. A built-in answers at once,
 * from a background task or when its dialog ends, and the reply is moved along to whichever of
 * these gives the answer. Beside that path, the code judges navigations, serves the embedded files
 * under the content security policy, and keeps the page's event listeners behind a mutex.
 */
#include "lib/bridge.h"

#include <fmt/format.h>

#include <algorithm>

#include "commands/save_dialog_choices.h"
#include "lib/dispatcher.h"
#include "platform/opener.h"
#include "telemetry/logger.h"

namespace tolvaren::lib {

namespace {

constexpr std::string_view kLog = "tolvaren_lib";

// The page's arguments of one built-in, read with the dispatcher's texts.
class BuiltinArguments {
 public:
  BuiltinArguments(std::string_view operation, Json args) : operation_(operation), args_(std::move(args)) {}

  // An empty text passes; only a missing key, a null or another type fails. Callers that need
  // more, such as a URL in scope, test it themselves.
  Result<std::string, std::string> text(std::string_view key) const {
    auto value = required(key);
    if (!value) return fail(std::move(value.error()));
    if (!(*value)->is_string()) return fail(wrong_type(key, "a string"));
    return (*value)->get<std::string>();
  }
  Result<std::optional<std::string>, std::string> optional_text(std::string_view key) const {
    const Json* value = optional(key);
    if (!value) return std::optional<std::string>();
    if (!value->is_string()) return fail(wrong_type(key, "a string"));
    return std::optional<std::string>(value->get<std::string>());
  }
  // Absent and null both mean false, but a value of another type is an error rather than being
  // converted.
  Result<bool, std::string> flag(std::string_view key) const {
    const Json* value = optional(key);
    if (!value) return false;
    if (!value->is_boolean()) return fail(wrong_type(key, "a boolean"));
    return value->get<bool>();
  }
  // The value under `key`, or null when it is absent or null.
  const Json* optional(std::string_view key) const {
    // The pointer leads into args_, so it is good only as long as this object lives.
    const auto it = args_.find(key);
    return it == args_.end() || it->is_null() ? nullptr : &*it;
  }
  // For the key "eventId" of "event.unlisten" this gives: invalid args `eventId` for command
  // `event.unlisten`: expected an integer.
  std::string wrong_type(std::string_view key, std::string_view expected) const {
    return fmt::format("invalid args `{}` for command `{}`: expected {}", key, operation_, expected);
  }
  Result<std::int64_t, std::string> integer(std::string_view key) const {
    auto value = required(key);
    if (!value) return fail(std::move(value.error()));
    // A number written as 3.0 is held as floating point and is refused, although its value is
    // whole.
    if (!(*value)->is_number_integer()) return fail(wrong_type(key, "an integer"));
    return (*value)->get<std::int64_t>();
  }

 private:
  // The value of a key that must be there; null counts as missing.
  Result<const Json*, std::string> required(std::string_view key) const {
    const auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) {
      return fail(fmt::format("command {} missing required key {}", operation_, key));
    }
    return &*it;
  }

  // A view, not a copy: the operation's text has to outlive this object. run_builtin meets this by
  // passing the command of a message that stays alive for the whole call.
  std::string_view operation_;
  Json args_;
};

// The opener may block for a few seconds on a slow desktop: off the caller's thread.
void open_in_background(const Bridge& bridge, std::function<Result<void, std::string>()> open, PageReply reply) {
  // Shared because two places may have to answer: the task when it runs, or the line after spawn
  // when the task was not accepted. Moving the reply into the task alone would leave nothing to
  // answer with in the second case.
  auto shared_reply = std::make_shared<PageReply>(std::move(reply));
  // The task captures the work and the reply but nothing of the bridge, so it does not depend on
  // the bridge still being there when it runs.
  const bool spawned = bridge.host.tasks.spawn([open = std::move(open), shared_reply] {
    auto opened = open();
    (*shared_reply)(opened ? commands::CommandResult(OrderedJson(nullptr)) : fail(opened.error()));
  });
  if (!spawned) (*shared_reply)(fail(std::string("The application is shutting down")));
}

bool is_existing_folder(const std::string& path) {
  std::error_code error;
  // A relative path is refused because it would depend on the process's working directory. With
  // the error code, a path that is missing or cannot be examined gives false instead of an
  // exception; a symbolic link to a folder counts as a folder.
  return std::filesystem::path(path).is_absolute() && std::filesystem::is_directory(path, error);
}

// The shell turns each extension into a glob of the dialog's type list, so
// only plain name characters may reach it.
bool is_file_extension(std::string_view text) {
  // Compares ASCII ranges directly, so the result does not change with the locale and bytes of
  // non-ASCII letters are refused.
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '+';
  };
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Dots are allowed singly between other characters: "tar.gz" passes, "tar..gz" fails at its
    // second dot. Reading text[i - 1] is in range because a leading dot was refused above, so a
    // dot is met at index 1 at the earliest.
    if (!plain(text[i]) && !(text[i] == '.' && text[i - 1] != '.')) return false;
  }
  return true;
}

Result<std::vector<FileDialogFilter>, std::string> read_dialog_filters(const BuiltinArguments& args) {
  constexpr std::string_view kKey = "filters";
  constexpr std::string_view kShape = "an array of {name, extensions}, each extension a non-empty text";
  std::vector<FileDialogFilter> filters;
  // An absent list, a null and an empty array all give no filters. One bad entry fails the whole
  // request, so no dialog opens with part of its filters.
  const Json* given = args.optional(kKey);
  if (!given) return filters;
  if (!given->is_array()) return fail(args.wrong_type(kKey, kShape));
  for (const Json& item : *given) {
    const auto name = item.is_object() ? item.find("name") : item.end();
    const auto extensions = item.is_object() ? item.find("extensions") : item.end();
    // The order matters: both iterators are compared with end() before they are dereferenced, and
    // is_object() comes first because a non-object has no members to look up.
    if (!item.is_object() || name == item.end() || !name->is_string() || name->get_ref<const std::string&>().empty() ||
        extensions == item.end() || !extensions->is_array() || extensions->empty()) {
      return fail(args.wrong_type(kKey, kShape));
    }
    FileDialogFilter filter{name->get<std::string>(), {}};
    for (const Json& extension : *extensions) {
      if (!extension.is_string()) return fail(args.wrong_type(kKey, kShape));
      const auto& text = extension.get_ref<const std::string&>();
      if (!is_file_extension(text)) {
        return fail(args.wrong_type(kKey, fmt::format("a file name extension without its dot, not `{}`", text)));
      }
      filter.extensions.push_back(text);
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

Result<FileDialogRequest, std::string> read_dialog_request(const BuiltinArguments& args, bool save) {
  FileDialogRequest request;
  request.save = save;
  auto title = args.optional_text("title");
  if (!title) return fail(title.error());
  // The default replaces only an absent or null title; an empty one given by the page is kept.
  request.title = title->value_or(save ? "Save" : "Open");
  auto default_path = args.optional_text("defaultPath");
  if (!default_path) return fail(default_path.error());
  request.default_path = *default_path;
  auto filters = read_dialog_filters(args);
  if (!filters) return fail(filters.error());
  request.filters = std::move(*filters);
  // A save request does not read these two keys at all, so even a value of the wrong type goes
  // unnoticed there.
  if (!save) {
    auto directory = args.flag("directory");
    if (!directory) return fail(directory.error());
    auto multiple = args.flag("multiple");
    if (!multiple) return fail(multiple.error());
    request.directory = *directory;
    request.multiple = *multiple;
  }
  return request;
}

// Expects that check_builtin_call has already passed. A new built-in needs a branch here as well
// as its row in kImplementedOperations and a grant; without the branch it falls through to the
// refusal at the end.
void run_builtin(const Bridge& bridge, const PageMessage& message, PageReply reply) {
  const std::string& operation = message.command;
  // Empty argument text is read as an object without keys, so an operation that needs none can
  // run, and the others report the key they miss.
  auto read = read_invoke_arguments(operation, message.arguments.empty() ? "{}" : message.arguments);
  if (!read) return reply(fail(read.error()));
  const BuiltinArguments args(operation, std::move(*read));

  if (operation == "event.listen") {
    auto event = args.text("event");
    if (!event) return reply(fail(event.error()));
    return reply(OrderedJson(bridge.listeners.listen(*event)));
  }
  if (operation == "event.unlisten") {
    auto event = args.text("event");
    // Both arguments are read before either is tested; when both are bad, the page is told about
    // the event.
    auto id = args.integer("eventId");
    if (!event) return reply(fail(event.error()));
    if (!id) return reply(fail(id.error()));
    bridge.listeners.unlisten(*event, *id);
    return reply(OrderedJson(nullptr));
  }
  if (operation == "notification.is_permission_granted") {
    return reply(OrderedJson(bridge.builtins.notification_permission_granted()));
  }
  if (operation == "path.app_data_dir") return reply(OrderedJson(bridge.app_data_folder.string()));
  if (operation == "opener.open_url") {
    auto url = args.text("url");
    if (!url) return reply(fail(url.error()));
    if (!opener_scope_allows(*url)) return reply(fail(fmt::format("Not allowed to open url {}", *url)));
    // The URL is copied into the task, since the arguments it was read from end with this call.
    return open_in_background(bridge, [url = *url] { return platform::open_with_desktop(url); }, std::move(reply));
  }
  if (operation == "opener.open_path") {
    // Only folders: opening a file by path could start a program or a
    // launcher the user never chose to run.
    auto path = args.text("path");
    if (!path) return reply(fail(path.error()));
    if (!is_existing_folder(*path)) return reply(fail(fmt::format("Not allowed to open path {}", *path)));
    return open_in_background(bridge, [path = *path] { return platform::open_with_desktop(path); }, std::move(reply));
  }
  if (operation == "opener.reveal_item_in_dir") {
    auto path = args.text("path");
    if (!path) return reply(fail(path.error()));
    // Only the form of the path is tested here, not whether it exists.
    if (!std::filesystem::path(*path).is_absolute()) return reply(fail(fmt::format("Not allowed to reveal {}", *path)));
    return open_in_background(
        bridge, [path = *path] { return platform::reveal_in_file_manager(path); }, std::move(reply));
  }
  if (operation == "dialog.open" || operation == "dialog.save") {
    auto request = read_dialog_request(args, operation == "dialog.save");
    if (!request) return reply(fail(request.error()));
    if (!request->save) return bridge.builtins.show_file_dialog(*request, std::move(reply));
    // The exports write only where the user pointed this dialog.
    auto choices = bridge.host.states.get<commands::SaveDialogChoices>();
    // The choice is recorded before the page hears of it, so an export sent in response to the
    // answer already finds it. Failures and answers that are not a text are passed on without
    // being recorded, and without a SaveDialogChoices state the answer is simply forwarded.
    auto remember_then_reply = [choices, reply = std::move(reply)](const commands::CommandResult& answer) {
      if (choices && answer && answer->is_string()) choices->remember(answer->get<std::string>());
      reply(answer);
    };
    return bridge.builtins.show_file_dialog(*request, std::move(remember_then_reply));
  }
  // Granted but not one this shell implements: refused as the grant refuses.
  reply(fail(fmt::format("Command {} not allowed by ACL", operation)));
}

void run_application_command(const Bridge& bridge, const PageMessage& message, PageReply reply) {
  auto args = read_invoke_arguments(message.command, message.arguments.empty() ? "{}" : message.arguments);
  if (!args) return reply(fail(args.error()));
  // The message passed in is only borrowed for this call, so what the job needs is moved or copied
  // into an object the job keeps alive. The command host is captured by reference and has to
  // outlive the queued job. serve_command receives the content by move, so the job is good for one
  // run.
  auto shared = std::make_shared<CommandMessage>(
      CommandMessage{message.command, std::move(*args), bridge.app, Responder(message.command, std::move(reply))});
  // At-once commands run on the command host's loop, in arrival order, so a
  // slow one never freezes the window. A loop that is shutting down drops the
  // job, and the responder then answers that the command ended unanswered.
  bridge.host.loop.post([&host = bridge.host, shared] { serve_command(host, std::move(*shared)); });
}

// "tolvaren://localhost/x?y" -> "tolvaren://localhost": the rest may hold what
// a log should not.
std::string_view origin_of(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return uri.substr(0, uri.find(':'));
  const auto path_start = uri.find_first_of("/?#", scheme_end + 3);
  return uri.substr(0, path_start);
}

}  // namespace

NavigationVerdict judge_navigation(const ShellContext& shell, std::string_view uri, bool by_user_gesture) {
  if (is_frontend_page(shell, uri)) return NavigationVerdict::Allow;
  if (!opener_scope_allows(uri)) return NavigationVerdict::Refuse;
  return by_user_gesture ? NavigationVerdict::OpenExternally : NavigationVerdict::DropUnasked;
}

PageResponse serve_embedded_file(const ShellContext& shell, std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  PageResponse response;
  // Set before the file is looked up, so the 404 answer carries the policy too.
  response.headers.emplace_back("Content-Security-Policy", content_security_policy_header(shell));
  auto asset = shell.assets.load(path);
  if (!asset) {
    response.status = 404;
    response.mime_type = "text/plain";
    response.body = fmt::format("{} not found", path);
    return response;
  }
  response.mime_type = std::string(asset->mime_type);
  response.body = std::move(asset->body);
  return response;
}

std::int64_t PageEventListeners::listen(const std::string& event) {
  std::lock_guard lock(mutex_);
  // One counter serves all events, so an id is not given out twice, even for different events. It
  // is advanced under the lock, because two concurrent calls could otherwise get the same number.
  const std::int64_t id = next_id_++;
  listeners_[event].push_back(id);
  return id;
}

// The id has to be given with the event it was issued for; an unknown pair changes nothing and is
// no error.
void PageEventListeners::unlisten(const std::string& event, std::int64_t id) {
  std::lock_guard lock(mutex_);
  const auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  std::erase(it->second, id);
  // An event without listeners loses its entry, which is what lets is_listened look at the key
  // alone. With ids 1 and 2 on one event, removing 1 keeps the entry and removing 2 deletes it.
  if (it->second.empty()) listeners_.erase(it);
}

bool PageEventListeners::is_listened(std::string_view event) const {
  // The answer holds only for the moment of the lock; a listener may come or go right after it.
  std::lock_guard lock(mutex_);
  return listeners_.find(event) != listeners_.end();
}

// Returns false only for a dropped message, whose reply is then not called from here. True means
// the message was taken on and its answer is given or on its way, a refusal included.
bool handle_page_message(const Bridge& bridge, PageMessage message, PageReply reply) {
  const bool from_embedded_page = is_frontend_page(bridge.shell, message.page_uri);
  if (!from_embedded_page) {
    telemetry::warn(kLog, "Dropped command {} from a page outside the application: {}", message.command,
                    origin_of(message.page_uri));
    return false;
  }
  if (!is_builtin_operation(message.command)) {
    run_application_command(bridge, message, std::move(reply));
    return true;
  }
  if (auto allowed = check_builtin_call(bridge.shell, message.command, message.window_label, from_embedded_page);
      !allowed) {
    reply(fail(allowed.error()));
    return true;
  }
  run_builtin(bridge, message, std::move(reply));
  return true;
}

}  // namespace tolvaren::lib
