#pragma once
// The shell's registry of managed state: every shared object that a command or
// an event handler needs, registered once by set-up and looked up by its type.
//
// Thread-safe: set-up registers while commands may already look up (a lookup
// before the registration simply finds nothing).
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

namespace tolvaren::lib {

class ManagedStates {
 public:
  // Registers `state` under its type. The first registration of a type holds:
  // false, and `state` is not kept, when the type is registered already.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::unique_lock lock(mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(state))).second;
  }

  // The registered object of type T, or null when none was registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::shared_lock lock(mutex_);
    const auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;  // guarded by mutex_
};

}  // namespace tolvaren::lib
