// Instruction-level feature kinds: API, Number, Offset, Mnemonic, OperandNumber,
// OperandOffset and Property (with FeatureAccess). They are values of the one Feature type
// of common.h; this header names the group for extractors of instruction features.
#pragma once

#include "velk/features/common.h"
