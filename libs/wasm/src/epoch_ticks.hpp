// The process's epoch ticks: one for every increment_epoch of any engine.
// Compiled code checks a deadline against them, read from a word of its
// own image (in reach of a PC-relative load, so the check holds no
// register for an address), with the store's deadline restated in ticks.
// Ticks pass at least as fast as any one engine's epoch, so a deadline in
// ticks is reached no later than the epoch's; reached early (another
// engine ticked), the check's slow path compares the epoch itself and
// restates the deadline from there. The same code thus serves stores of
// every engine that shares it, and code loaded from a cache.
#pragma once

#include <cstdint>
#include <atomic>

namespace wasm::detail {

// Counts a tick, after an engine's epoch moved on.
void count_epoch_tick();

// The ticks by which the epoch `epoch` reaches `deadline` at the latest.
uint64_t deadline_in_ticks(const std::atomic<uint64_t>& epoch, uint64_t deadline);

// An image's word of ticks, kept equal to the count from now on until it
// is dropped (before the image is unmapped).
void watch_epoch_ticks(uint64_t* word);
void drop_epoch_ticks(uint64_t* word);

// Sets a store's deadline in its engine's epoch, and the same in ticks.
struct StoreData;
void set_deadline(StoreData& st, uint64_t deadline);

}  // namespace wasm::detail
