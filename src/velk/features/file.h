// File-level feature kinds: Export, Import, Section and FunctionName. They are values of the
// one Feature type of common.h; this header names the group for file extractors.
#pragma once

#include "velk/features/common.h"
