// The BasicBlock feature kind (one per basic block, counted by "count(basic blocks)"). It is
// a value of the one Feature type of common.h; this header names it for block extractors.
#pragma once

#include "velk/features/common.h"
