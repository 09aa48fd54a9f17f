// The epoch alarm: the word compiled code compares the machine's stack
// pointer with at every function entry and loop head. There is one per
// thread, thread-local, which the code reads at its fixed offset from the
// thread pointer: the check needs no register and no load before it. It
// holds the floor of the thread's stack until the deadline of a store
// running on the thread is reached; then whoever reaches it (the engine's
// ticker, a deadline set already passed, a run starting or ending past
// its deadline) sets it to all ones, so the next such check fails into
// its slow path, which puts the floor back and runs the epoch's handling.
// The machine stack's check and the epoch's are then one compare of the
// stack pointer with one word.
#pragma once

#include <cstdint>

namespace wasm {
class Engine;
}

namespace wasm::detail {

struct StoreData;

// The alarm's word while it is armed: no stack pointer is below it.
inline constexpr uintptr_t armed_alarm = UINTPTR_MAX;

// The offset of this program's alarm word from the thread pointer, the
// same on every thread; compiled code names it "tolvane.alarm" and the
// engine's linker puts it in (it differs between programs).
uintptr_t thread_alarm_offset();

// Arms the alarm of the thread running each store of `engine` whose
// deadline its epoch reached, after the epoch moved on.
void sound_epoch_alarms(const Engine& engine);

// Sets a store's deadline in its engine's epoch, armed at once when the
// epoch is already there.
void set_deadline(StoreData& st, uint64_t deadline);

// Puts `floor` back in this thread's alarm and tells whether the store's
// deadline is reached: an alarm armed for a deadline since moved on, or
// for another store running further out on this thread, is not this one's.
bool disarm_epoch_alarm(StoreData& st, uintptr_t floor);

// Stops arming a store's alarm (before the store goes).
void forget_deadline(StoreData& st);

// A run of compiled code of a store on this thread, from its entry to
// its return (or a host function's exception passing out of it): while
// it lasts, the ticker arms this thread's word for the store. Runs nest
// (a host function running a guest of another store or of the same one,
// or waiting for another thread to run the same store); leaving one arms
// the word again for a run further out whose deadline has passed, since
// the inner run's checks took that arming.
class NativeRun {
 public:
  NativeRun(StoreData& st, uintptr_t floor);
  ~NativeRun();
  NativeRun(const NativeRun&) = delete;
  NativeRun& operator=(const NativeRun&) = delete;

 private:
  StoreData& st_;
  bool epoch_;
  uintptr_t* store_word_before_ = nullptr;    // the word of the run of the store further out
  StoreData* thread_store_before_ = nullptr;  // the store running further out on this thread
};

}  // namespace wasm::detail
