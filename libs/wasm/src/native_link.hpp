// Machine code as the code generator hands it over (a relocatable object)
// made runnable in this process: laid out in memory of its own, its calls
// of the engine's functions bound to this process's addresses. Done here,
// without the code generator, so the process that runs compiled code never
// maps the generator: it compiles in a helper process, or came from a cache.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "native_abi.hpp"

namespace wasm::detail {

// An object laid out in memory of its own, its functions' entries and
// doors known, its references not yet bound: the images of one module are
// all placed before any is finished, so that their calls to each other's
// doors resolve both ways.
class PlacedImage {
 public:
  PlacedImage();
  ~PlacedImage();
  PlacedImage(PlacedImage&&) noexcept;
  PlacedImage& operator=(PlacedImage&&) noexcept;
  // By defined index, the door of each function it compiled (0 for the
  // rest); empty until placed.
  const std::vector<uint64_t>& bodies() const;

  struct State;

 private:
  friend std::optional<std::string> place_native(std::span<const uint8_t>, const std::vector<uint8_t>&,
                                                 PlacedImage&);
  friend std::optional<std::string> finish_native(PlacedImage&, const Helpers&, const NativeSimdRow*,
                                                  const void* const*, std::span<const uint64_t>, NativeModule&);
  std::unique_ptr<State> state_;
};

// Places `object`, whose functions `compiled` (1 by defined index) are
// named "f<index>" (their bodies' doors "b<index>"); `object` must outlive
// `out` until it is finished. On failure returns why (an object for
// another machine, a damaged one, no memory).
std::optional<std::string> place_native(std::span<const uint8_t> object, const std::vector<uint8_t>& compiled,
                                        PlacedImage& out);

// Binds what `placed` refers to (the engine's helpers, its vector kernels,
// the C library; a function of another image to its door in `doors`, by
// defined index, where that is not 0, else to the image's own call
// through the module's table), makes it runnable and points `out`'s
// entries, bodies and stubs at it; `out.owner` keeps the code mapped. On
// failure returns why (a relocation this does not know, an address out of
// reach), and `out` is left as it was. An image is finished once.
std::optional<std::string> finish_native(PlacedImage& placed, const Helpers& helpers, const NativeSimdRow* simd,
                                         const void* const* handlers, std::span<const uint64_t> doors,
                                         NativeModule& out);

// Both in one, for an image linked alone.
std::optional<std::string> link_native(std::span<const uint8_t> object, const std::vector<uint8_t>& compiled,
                                       const Helpers& helpers, const NativeSimdRow* simd,
                                       const void* const* handlers, std::span<const uint64_t> doors,
                                       NativeModule& out);

}  // namespace wasm::detail
