#pragma once
// The bridge between the page and the application, without any display: what
// the window's web view (and the tests' loopback transport) does with one
// message of the page and with one request for an embedded file.
//
// A message names either an application command (no dot in the name), which
// goes to the dispatcher on the command host's event loop, or a built-in
// operation of the shell ("<component>.<operation>"), which must pass the
// application configuration's grant. Messages of a page that is not the
// embedded front-end are dropped, so a foreign page loaded into the window
// can never run a command.
//
// Built-in operations and their arguments (a JSON object):
//   "event.listen"       {event}                  -> listener id (integer)
//   "event.unlisten"     {event, eventId}         -> null
//   "notification.is_permission_granted" {}       -> boolean
//   "opener.open_url"    {url}                    -> null; only "mailto:", "tel:", "http://", "https://"
//   "opener.open_path"   {path}                   -> null; only an absolute path of an existing folder
//   "opener.reveal_item_in_dir" {path}            -> null; an absolute path
//   "path.app_data_dir"  {}                       -> the app data folder
//   "dialog.open"        {title?, directory?, multiple?, defaultPath?, filters?} -> path, array of paths, or null
//   "dialog.save"        {title?, defaultPath?, filters?}   -> path or null
//   filters: [{name, extensions: [text]}], each extension without its dot
//   (letters, digits, "_", "-", "+", and "." between them, as "tar.gz")
// Refusals: "Command {} not allowed by ACL" (the grant), "Not allowed to open
// url {}", "Not allowed to open path {}", "Not allowed to reveal {}", and the
// dispatcher's argument texts.
//
// Thread-safe: messages may arrive on any thread; replies come on the
// command host's threads, or on the caller's for a refusal.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_events/app_handle.h"
#include "commands/command_env.h"
#include "lib/app_config.h"
#include "lib/command_host.h"

namespace tolvaren::lib {

enum class NavigationVerdict {
  Allow,           // a page of the embedded front-end
  OpenExternally,  // refused in the window and handed to the desktop's opener
  Refuse,          // refused, and nothing opened
  DropUnasked,     // an address for the opener that no click of the user asked for: refused, nothing opened
};
// What the window does when a frame is about to load `uri`: pages of the
// front-end's origin load; addresses the opener's scope allows go to the
// desktop, but only when `by_user_gesture` (the user's click started the
// navigation), since a script could otherwise open page after page in the
// browser, with whatever it puts in the address; the rest is refused
// ("about:blank" included, so no frame can leave the origin).
NavigationVerdict judge_navigation(const ShellContext& shell, std::string_view uri, bool by_user_gesture);

// An embedded file as the web view (or a test's HTTP server) serves it: the
// body, its type and the security policy header; 404 for a path outside the
// table. "/" is the entry page.
struct PageResponse {
  int status = 200;
  std::string mime_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};
PageResponse serve_embedded_file(const ShellContext& shell, std::string_view path);

// The page's listeners of app events. Thread-safe.
class PageEventListeners {
 public:
  std::int64_t listen(const std::string& event);
  void unlisten(const std::string& event, std::int64_t id);
  // True while at least one listener of `event` remains.
  bool is_listened(std::string_view event) const;

 private:
  mutable std::mutex mutex_;
  std::int64_t next_id_ = 1;                                 // guarded by mutex_
  std::map<std::string, std::vector<std::int64_t>, std::less<>> listeners_;  // guarded by mutex_
};

// Answers a page's message once, from any thread.
using PageReply = std::function<void(const commands::CommandResult&)>;

// One entry of a file dialog's list of file types: "JSON" showing *.json.
struct FileDialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // checked: no glob or path characters

  bool operator==(const FileDialogFilter&) const = default;
};

struct FileDialogRequest {
  bool save = false;
  std::string title;
  bool directory = false;  // open: choose folders
  bool multiple = false;   // open: several at once (the answer is then an array)
  std::optional<std::string> default_path;
  std::vector<FileDialogFilter> filters;  // none: every file is shown
};

// What only the shell with a display can do for the page.
class BuiltinOperations {
 public:
  virtual ~BuiltinOperations() = default;
  // Whether the desktop's notification service is there to show one.
  virtual bool notification_permission_granted() = 0;
  // Shows the dialog and answers through `reply`: the chosen path, an array
  // of paths, or null when the user cancelled. May answer later.
  virtual void show_file_dialog(const FileDialogRequest& request, PageReply reply) = 0;
};

struct PageMessage {
  std::string command;
  std::string arguments;  // the page's JSON text
  std::string page_uri;   // the address of the page that sent it
  std::string window_label;
};

struct Bridge {
  const ShellContext& shell;
  CommandHost& host;
  std::shared_ptr<app_events::AppHandle> app;
  BuiltinOperations& builtins;
  PageEventListeners& listeners;
  std::filesystem::path app_data_folder;
};

// Handles one message. False when it was dropped (a page outside the embedded
// front-end; a warning naming the command and the page's origin is logged)
// and `reply` is never called; true when `reply` will be called exactly once.
bool handle_page_message(const Bridge& bridge, PageMessage message, PageReply reply);

}  // namespace tolvaren::lib
