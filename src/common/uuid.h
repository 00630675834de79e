#pragma once
#include <string>

namespace tolvaren {

// A random version-4 UUID in the lower-case hyphenated form
// ("3f0c2a9e-8d1b-4c6f-9a27-5e4b1d0c8f13"), from the C++ library's
// non-deterministic source; aborts when the system has none.
std::string new_uuid_v4();

}  // namespace tolvaren
