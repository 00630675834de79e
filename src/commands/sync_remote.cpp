// Browsing the remote side for the explorer: one folder's entries, and the
// provider's id of one item.
#include "commands/sync.h"
#include "telemetry/actions.h"

namespace tolvaren::commands {

// An empty folder answers an empty array, and only a failed listing is an error. The entries keep
// the order in which `list_dir` gave them.
CommandResult sync_folder_tree(std::shared_ptr<sidecar::RcClient> rc, const std::string& remote,
                               const std::string& path) {
  constexpr std::string_view kAction = "sync_folder_tree";
  const Json context{{"path", path}, {"remote", remote}};
  telemetry::log_action_start(kAction, context);
  auto entries = rc->list_dir(remote, path);
  if (!entries) {
    const std::string text = entries.error().message();
    telemetry::log_action_error(kAction, text, context);
    return fail(text);
  }
  OrderedJson answer = OrderedJson::array();
  for (const auto& entry : *entries) answer.push_back(entry.to_json());
  // The context is built anew because the success line also carries the entry count.
  telemetry::log_action_success(kAction, Json{{"count", entries->size()}, {"path", path}, {"remote", remote}});
  return answer;
}

// Answers null, not an error, when the item does not exist or has no id, so a caller must handle
// both null and a failure.
CommandResult sync_resolve_remote_item_id(std::shared_ptr<sidecar::RcClient> rc, const std::string& remote,
                                          const std::string& path) {
  constexpr std::string_view kAction = "sync_resolve_remote_item_id";
  const Json context{{"path", path}, {"remote", remote}};
  telemetry::log_action_start(kAction, context);
  auto item = rc->stat(remote, path);
  if (!item) {
    const std::string text = item.error().message();
    telemetry::log_action_error(kAction, text, context);
    return fail(text);
  }
  // The failed call has already returned; what is left is an optional item with an optional id.
  // The item must be tested first, since reading `id` of an empty optional is undefined.
  const bool found = *item && (*item)->id;
  telemetry::log_action_success(kAction, Json{{"found", found}, {"path", path}, {"remote", remote}});
  if (!found) return OrderedJson(nullptr);
  OrderedJson answer = OrderedJson::object();
  answer["id"] = *(*item)->id;
  answer["isDir"] = (*item)->is_dir;
  return answer;
}

}  // namespace tolvaren::commands
