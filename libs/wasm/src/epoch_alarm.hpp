// A store's epoch alarm: the word compiled code compares the machine's
// stack pointer with at every function entry and loop head. It holds the
// floor of the stack of the thread running the store until the store's
// deadline is reached; then whoever reaches it (the engine's ticker, or
// a deadline set already passed) sets it to all ones, so the next such
// check fails into its slow path, which puts the floor back and runs the
// epoch's handling. The machine stack's check and the epoch's are then
// one compare of a register with one word.
#pragma once

#include <cstdint>

namespace wasm {
class Engine;
}

namespace wasm::detail {

struct StoreData;

// The alarm's word while it is armed: no stack pointer is below it.
inline constexpr uintptr_t armed_alarm = UINTPTR_MAX;

// Arms the alarm of every store of `engine` whose deadline its epoch
// reached, after the epoch moved on.
void sound_epoch_alarms(const Engine& engine);

// Sets a store's deadline in its engine's epoch, armed at once when the
// epoch is already there.
void set_deadline(StoreData& st, uint64_t deadline);

// Puts `floor` back in a store's alarm and tells whether its deadline is
// reached: an alarm armed for a deadline since moved on is no longer one.
bool disarm_epoch_alarm(StoreData& st, uintptr_t floor);

// Stops arming a store's alarm (before the store goes).
void forget_deadline(StoreData& st);

}  // namespace wasm::detail
