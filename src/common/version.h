#pragma once
// The program's version, from the one place it is set: CMake's
// `project(... VERSION ...)`, compiled into common from version.cpp.in.
#include <string_view>

namespace tolvaren {

extern const std::string_view kAppVersion;  // "5.7.0"

}  // namespace tolvaren
