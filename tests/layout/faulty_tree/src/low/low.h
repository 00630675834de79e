#pragma once
// Planted: a lower layer reaching up.
#include "high/high.h"
