// The epoch ticker's inside, for the engine lookup and for tests.
#pragma once

#include <cstdint>

#include "vesk/engine.hpp"

namespace vesk::detail {

// Adds `kind` to the kinds whose engines the ticker advances.
void register_engine_kind(EngineKind kind);
// The current demand (tests).
uint64_t ticker_demand();
// Tests: while held the ticker does not tick, as if its thread had not
// started, so calls are bounded by fuel alone.
void hold_ticker(bool held);

}  // namespace vesk::detail
