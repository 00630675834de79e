#include "high/high.h"

#include "base/base.h"
// Planted: the system reached past the platform layer.
#include <unistd.h>
#include <string>
