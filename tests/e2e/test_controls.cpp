/*
 * Logs the page's messages and dialog requests and answers them with what a test prepared. A
 * message is logged first, then matched to the rule stored for its command; with no rule, or a
 * rule with neither error nor value, it goes on to the core. A dialog request takes the oldest
 * queued answer. Each class guards its log and its prepared answers with one mutex, and readers
 * get copies.
 */
#include "e2e/test_controls.h"

namespace tolvaren::e2e {

std::optional<commands::CommandResult> CommandControls::before_invoke(const lib::PageMessage& message,
                                                                      const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  const Json arguments = Json::parse(message.arguments, nullptr, false);
  calls_.push_back(
      {{"cmd", message.command}, {"args", arguments.is_discarded() ? Json(message.arguments) : arguments}});
  const auto found = rules_.find(message.command);
  if (found == rules_.end()) return std::nullopt;
  // A copy, because the entry may be erased on the next line or replaced during the wait. With
  // times 1 the count falls to 0 and the entry goes, yet this call still gets its answer.
  const CommandRule rule = found->second;
  if (rule.times && --found->second.times.value() <= 0) rules_.erase(found);
  if (rule.delay.count() > 0) {
    // The predicate is never true, so only the full delay or a stop request ends the wait. The
    // mutex is free meanwhile, so other calls go on.
    stopped_.wait_for(lock, stop, rule.delay, [] { return false; });
    if (stop.stop_requested()) return commands::CommandResult(fail(std::string("The test host is shutting down")));
  }
  if (rule.error) return commands::CommandResult(fail(*rule.error));
  if (rule.value) return commands::CommandResult(OrderedJson(*rule.value));
  return std::nullopt;
}

void CommandControls::set_rule(const std::string& command, CommandRule rule) {
  std::lock_guard lock(mutex_);
  rules_[command] = std::move(rule);
}

void CommandControls::clear_rules() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

Json CommandControls::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void HostBuiltins::show_file_dialog(const lib::FileDialogRequest& request, lib::PageReply reply) {
  OrderedJson answer = nullptr;
  {
    std::lock_guard lock(mutex_);
    Json filters = Json::array();
    for (const auto& filter : request.filters) {
      filters.push_back({{"name", filter.name}, {"extensions", filter.extensions}});
    }
    requests_.push_back({{"save", request.save},
                         {"title", request.title},
                         {"directory", request.directory},
                         {"multiple", request.multiple},
                         {"defaultPath", request.default_path ? Json(*request.default_path) : Json(nullptr)},
                         {"filters", std::move(filters)}});
    if (!answers_.empty()) {
      answer = std::move(answers_.front());
      answers_.pop_front();
    }
  }
  // Runs after the lock is released, so a reply that leads back into this object does not block on
  // mutex_.
  reply(commands::CommandResult(std::move(answer)));
}

void HostBuiltins::queue_answer(OrderedJson answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

Json HostBuiltins::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace tolvaren::e2e
