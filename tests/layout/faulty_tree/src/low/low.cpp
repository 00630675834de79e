#include "low/low.h"
#include "base/base.h"
