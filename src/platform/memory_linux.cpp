#include "platform/memory.h"

#include <malloc.h>
#include <mimalloc.h>

#include "telemetry/logger.h"

// Only the executable links mimalloc (linking it replaces the process's
// allocator, which tests and sanitizer builds must not get by accident); where
// it is absent the weak reference is null and only the C library is trimmed.
#pragma weak mi_collect
#pragma weak mi_option_set

namespace tolvaren::platform {

void trim_working_set() {
  if (&mi_collect != nullptr) mi_collect(true);
  ::malloc_trim(0);
  telemetry::debug("tolvaren_lib::platform::memory", "Trimmed working set memory");
}

void tune_allocator(FreedPages freed) {
  if (&mi_option_set == nullptr) return;
  mi_option_set(mi_option_reserve_os_memory, 0);
  mi_option_set(mi_option_decommit_delay, freed == FreedPages::AtOnce ? 0 : 5000);
}

}  // namespace tolvaren::platform
