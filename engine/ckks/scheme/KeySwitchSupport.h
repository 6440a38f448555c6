#pragma once

// Shared by the key-switching and rotation parts of the evaluator.

#include <vector>

#include "ckks/ring/HybridKeySwitch.h"
#include "ckks/scheme/CkksContext.h"
#include "ckks/scheme/Keys.h"

namespace ckks {
namespace keyswitch {

// The digits of a key as the hybrid key switch reads them; std::invalid_argument when the key does not
// belong to the context (wrong level, shape or digit count).
std::vector<HybridKeySwitch::KeyDigit> keyDigits(const CkksContext& context, const KeySwitchKey& key);

}  // namespace keyswitch
}  // namespace ckks
