// The records behind the handles the WASI host gives guests. A host
// resource's destructor is told only the handle's representation, so the
// records live in one table of the process, each marked with the context
// that owns it; a context that ends takes its remaining records with it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wasm/wasi.hpp"

namespace wasm::wasi::detail {

struct Record {
  virtual ~Record() = default;
};

class Handles {
 public:
  // At most this many records at once in the whole process.
  static constexpr uint32_t capacity = 1u << 22;
  static Handles& get();

  // The representation of the new record, or nullopt when the table is full.
  std::optional<uint32_t> add(WasiCtx& owner, std::shared_ptr<Record> record);
  // The record of `rep` when `owner` holds it.
  std::shared_ptr<Record> find(const WasiCtx& owner, uint32_t rep);
  // Removes `rep` (a guest dropped its owned handle).
  void remove(uint32_t rep);
  // Removes every record of `owner`.
  void release(WasiCtx& owner);

 private:
  struct Entry {
    std::shared_ptr<Record> record;
    WasiCtx* owner = nullptr;
    uint32_t next_free = UINT32_MAX;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
  uint32_t free_ = UINT32_MAX;
};

}  // namespace wasm::wasi::detail
