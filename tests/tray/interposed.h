#pragma once
// For test executables that stand a function of their own in front of a
// shared library's (they export their symbols, so the dynamic linker binds
// other libraries' calls to them) and change what one library sees.
#include <dlfcn.h>

#include <cstring>

namespace tolvaren::testing {

// The definition this executable stands in front of.
template <typename Function>
Function next_definition(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  Function function = nullptr;
  std::memcpy(&function, &symbol, sizeof function);
  return function;
}

// Whether the call returning to `return_address` comes from libayatana-appindicator.
inline bool called_from_indicator(void* return_address) {
  Dl_info caller{};
  return dladdr(return_address, &caller) && caller.dli_fname && std::strstr(caller.dli_fname, "appindicator");
}

}  // namespace tolvaren::testing
