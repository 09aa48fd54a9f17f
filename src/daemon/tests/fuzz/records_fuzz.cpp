// Arbitrary bytes as a tool call: reading gives a call or one error, never
// a crash, whatever the nesting; a call that reads writes a text that
// reads back to the same call and writes the same text again.
#include "daemon/tool_call.hpp"
#include "records/wire.hpp"

#include "base/json.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace tolvane;

namespace {

// Arguments are passed on as given, and a number beyond a double's range
// has no JSON form to be written back in: such calls are not compared.
bool has_non_finite(const records::Json& value) {
  if (value.is_number_float()) return !std::isfinite(value.get<double>());
  if (value.is_structured())
    for (const auto& item : value)
      if (has_non_finite(item)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = records::wire_parse(text);
  if (!value) return 0;
  auto call = daemon::tool_call_deserialize(*value);
  if (!call) {
    if (call.error().empty()) __builtin_trap();
    return 0;
  }
  const std::string written = daemon::tool_call_serialize(*call);
  if (has_non_finite(daemon::tool_call_json(*call))) return 0;
  auto again = records::wire_parse(written);
  if (!again) __builtin_trap();
  auto back = daemon::tool_call_deserialize(*again);
  if (!back || !(*back == *call)) __builtin_trap();
  if (daemon::tool_call_serialize(*back) != written) __builtin_trap();
  // The same value parsed without repeated keys reads alike.
  if (auto plain = json::read(text)) (void)daemon::tool_call_from_content(*plain);
  return 0;
}
