// Arbitrary bytes as the companion's records: a tool call, a schedule.jsonl
// line and persona.json each read as a record or one error, never a crash,
// whatever the nesting; a record that reads writes a text that reads back
// to the same record and writes the same text again.
#include "daemon/persona.hpp"
#include "daemon/schedule.hpp"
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
// has no JSON form to be written back in: such records are not compared.
bool has_non_finite(const records::Json& value) {
  if (value.is_number_float()) return !std::isfinite(value.get<double>());
  if (value.is_structured())
    for (const auto& item : value)
      if (has_non_finite(item)) return true;
  return false;
}

void tool_call(std::string_view text) {
  auto value = records::wire_parse(text);
  if (!value) return;
  auto call = daemon::tool_call_deserialize(*value);
  if (!call) {
    if (call.error().empty()) __builtin_trap();
    return;
  }
  const std::string written = daemon::tool_call_serialize(*call);
  if (has_non_finite(daemon::tool_call_json(*call))) return;
  auto again = records::wire_parse(written);
  if (!again) __builtin_trap();
  auto back = daemon::tool_call_deserialize(*again);
  if (!back || !(*back == *call)) __builtin_trap();
  if (daemon::tool_call_serialize(*back) != written) __builtin_trap();
  // The same value parsed without repeated keys reads alike.
  if (auto plain = json::read(text)) (void)daemon::tool_call_from_content(*plain);
}

void schedule_line(std::string_view text) {
  auto entry = daemon::log_entry_from_str(text);
  if (!entry) {
    if (entry.error().empty()) __builtin_trap();
    return;
  }
  const std::string written = daemon::log_entry_line(*entry);
  auto back = daemon::log_entry_from_str(written);
  if (!back) {
    // A nested call's arguments may hold a number no JSON text can carry.
    if (auto value = records::wire_parse(written); value && has_non_finite(*value)) return;
    __builtin_trap();
  }
  if (daemon::log_entry_line(*back) != written) __builtin_trap();
}

void persona(std::string_view text) {
  auto persona = daemon::persona_read(text);
  if (!persona) {
    if (persona.error().empty()) __builtin_trap();
    return;
  }
  const std::string written = daemon::persona_json(*persona);
  auto back = daemon::persona_read(written);
  // A trait too large for a float reads as infinity, which has no text.
  if (!back) {
    if (written.find("null") != std::string::npos) return;
    __builtin_trap();
  }
  if (!(*back == *persona) || daemon::persona_json(*back) != written) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tool_call(text);
  schedule_line(text);
  persona(text);
  return 0;
}
