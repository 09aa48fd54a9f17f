// The import table, the linker over it and the bridge every import call
// goes through: the import fuel charge, the arguments widened to 64-bit
// floats, the body, the answer converted to the guest's declared type.
// The drawing and text rows reach the canvas (canvas/canvas_imports), the
// image rows the instance's pictures (images/deliver), the storage and
// request rows the host's services (storage_imports, request_imports).
// The rows of what a vesk cannot have here (sound, files, server logic,
// messages to a page) answer their refused value; their capability is
// still tested and the fuel charge is real.
#include "imports.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "canvas/canvas_imports.hpp"
#include "crypto.hpp"
#include "images/deliver.hpp"
#include "import_bodies.hpp"
#include "log.hpp"
#include "text.hpp"
#include "vesk/engine.hpp"
#include "vm.hpp"

namespace vesk {
namespace {

using C = VeskCapability;

// Body for rows whose service is absent here. The value is a template argument because a body
// receives just the host state and the arguments, so each value needs its own function. The file
// and server rows carry the same -1 as their refused answer, so a guest gets -1 whether or not the
// capability was granted.
template <int Refused>
std::expected<double, std::string> refused(HostState&, std::span<const double>) {
  return static_cast<double>(Refused);
}

// `log`: a line for the vesk's log, cut at 1024 bytes, through the limiter.
std::expected<double, std::string> log_body(HostState& host, std::span<const double> args) {
  // Two limits apply: a text of more than 65536 bytes is refused whole, while one of 1025 to 65536
  // bytes is logged cut short.
  auto text = read_guest_text(host.memory, args[0], args[1], 65536);
  if (!text) {
    // A bad range doesn't end the guest's call; it is noted and the import returns normally.
    note_bad_bytes(host, "log");
    return 0.0;
  }
  if (text->size() > 1024) {
    // Steps back while the byte at the cut is a UTF-8 continuation byte (10xxxxxx), so no
    // character is split. With a three-byte character at bytes 1023 to 1025, byte 1024 is a
    // continuation, the cut moves to 1023 and the whole character goes. The ellipsis comes on top
    // of the 1024 bytes.
    size_t cut = 1024;
    while (cut > 0 && (static_cast<unsigned char>((*text)[cut]) & 0xC0) == 0x80) --cut;
    text->resize(cut);
    *text += "\u2026";
  }
  // Must come before the next call, which moves the text away.
  detail::log_line(detail::LogTarget::Imports, detail::LogLevel::Debug, "vesk: " + detail::escape_for_log(*text));
  admit_log_line(host, std::move(*text));
  return 0.0;
}

// `random`: the upper 53 of 64 strong random bits, times 2^-53.
std::expected<double, std::string> random_body(HostState&, std::span<const double>) {
  uint64_t bits = 0;
  // Without random bits the guest gets 0.5, the same value the row answers when the capability is
  // refused.
  if (!detail::random_u64(bits)) return 0.5;
  // A double holds 53 bits exactly, so nothing rounds up: the result lies in [0, 1), at most 1 -
  // 2^-53.
  return static_cast<double>(bits >> 11) * 0x1p-53;
}

// `now_ms`: milliseconds since the guest was started; a wall-clock change
// does not move it.
std::expected<double, std::string> now_ms_body(HostState& host, std::span<const double>) {
  if (!host.clock) return 0.0;
  // A reading earlier than the start gives 0, never a negative time.
  return std::max(host.clock->monotonic_ms() - host.started_at, 0.0);
}

// Follows the wall clock, so unlike now_ms it can jump when that clock is changed.
std::expected<double, std::string> epoch_ms_body(HostState& host, std::span<const double>) {
  return static_cast<double>(host.clock ? host.clock->wall_ms() : 0);
}

// The same reading as epoch_ms, but the env.seed row names no capability, so the bridge runs it
// without a grant.
std::expected<double, std::string> seed_body(HostState& host, std::span<const double>) {
  return static_cast<double>(host.clock ? host.clock->wall_ms() : 0);
}

// `abort`: the message is a length-prefixed UTF-16 string; the call ends.
std::expected<double, std::string> abort_body(HostState& host, std::span<const double> args) {
  // The pointer names the first UTF-16 unit and the length in bytes sits in the four bytes before
  // it. A message that can't be read is left out and the abort still goes through with its
  // position alone.
  std::string message;
  const double ptr = args[0];
  const uint64_t size = host.memory ? host.memory->size_bytes() : 0;
  // NaN fails the first comparison, and the 2^53 bound keeps the cast to an integer defined.
  if (ptr >= 0 && ptr < 9007199254740992.0) {
    uint64_t p = static_cast<uint64_t>(ptr);
    // At least 4, so the length prefix starts inside memory; at most size, so it ends inside. With
    // no memory, size is 0 and no pointer passes both tests, which keeps the dereference below
    // from running.
    if (p >= 4 && p <= size) {
      const uint8_t* mem = host.memory->data();
      uint32_t length = 0;
      std::memcpy(&length, mem + p - 4, 4);
      // At most 512 units are kept and an odd length is rounded down, so a unit's second byte is
      // always within m: a length of 7 reads 6 bytes, three units.
      uint64_t m = std::min<uint64_t>(length, 1024) & ~uint64_t{1};
      // Tests the capped length, so a prefix of 5000 needs just 1024 bytes to be present. The sum
      // can't overflow, as p is already within memory.
      if (p + m <= size) {
        for (uint64_t i = 0; i < m; i += 2) {
          char32_t unit = static_cast<char32_t>(mem[p + i] | mem[p + i + 1] << 8);
          // The i + 2 < m test keeps the look-ahead inside the message.
          if (unit >= 0xD800 && unit <= 0xDBFF && i + 2 < m) {
            char32_t low = static_cast<char32_t>(mem[p + i + 2] | mem[p + i + 3] << 8);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
              // The extra step skips the low unit just used.
              unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
              i += 2;
            }
          }
          // What is still a surrogate here has no partner, perhaps because the cap cut the pair;
          // UTF-8 can't carry it, so U+FFFD stands in.
          if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
          // Four bytes are the longest UTF-8 form. U+20AC takes the three-byte branch and becomes
          // E2 82 AC.
          char buffer[4];
          int n = 0;
          if (unit < 0x80) {
            buffer[n++] = static_cast<char>(unit);
          } else if (unit < 0x800) {
            buffer[n++] = static_cast<char>(0xC0 | unit >> 6);
            buffer[n++] = static_cast<char>(0x80 | (unit & 0x3F));
          } else if (unit < 0x10000) {
            buffer[n++] = static_cast<char>(0xE0 | unit >> 12);
            buffer[n++] = static_cast<char>(0x80 | (unit >> 6 & 0x3F));
            buffer[n++] = static_cast<char>(0x80 | (unit & 0x3F));
          } else {
            buffer[n++] = static_cast<char>(0xF0 | unit >> 18);
            buffer[n++] = static_cast<char>(0x80 | (unit >> 12 & 0x3F));
            buffer[n++] = static_cast<char>(0x80 | (unit >> 6 & 0x3F));
            buffer[n++] = static_cast<char>(0x80 | (unit & 0x3F));
          }
          message.append(buffer, static_cast<size_t>(n));
        }
      }
    }
  }
  std::string text = message.empty() ? fmt::format("it gave up at {}:{}", to_uint32(args[2]), to_uint32(args[3]))
                                     : fmt::format("it gave up at {}:{}: {}", to_uint32(args[2]), to_uint32(args[3]), message);
  // A copy stays in the host state because the text itself moves into the error, which the bridge
  // turns into a trap.
  host.abort_text = text;
  return std::unexpected(std::move(text));
}

// For rows in the "host" module; the two env rows are spelled out in the table. The refused answer
// reaches a guest only if it declared a result.
constexpr HostImport row(std::string_view name, uint8_t params, bool answers, C capability, HostFn body,
                         double refused_answer = 0) {
  return HostImport{"host", name, params, answers, capability, refused_answer, body};
}

// The parameter count must match the guest's declaration exactly, and the largest, 9, is also the
// size of the bridge's argument array: a wider row needs both changed. C::Unknown marks a row that
// runs without any capability.
constexpr HostImport table[] = {
    row("log", 2, false, C::Unknown, log_body),
    row("clear", 3, false, C::Canvas, canvas_imports::clear),
    row("set_fill", 4, false, C::Canvas, canvas_imports::set_fill),
    row("set_stroke", 4, false, C::Canvas, canvas_imports::set_stroke),
    row("set_line_width", 1, false, C::Canvas, canvas_imports::set_line_width),
    row("set_font", 1, false, C::Canvas, canvas_imports::set_font),
    row("fill_rect", 4, false, C::Canvas, canvas_imports::fill_rect),
    row("stroke_rect", 4, false, C::Canvas, canvas_imports::stroke_rect),
    row("fill_circle", 3, false, C::Canvas, canvas_imports::fill_circle),
    row("stroke_circle", 3, false, C::Canvas, canvas_imports::stroke_circle),
    row("begin_path", 0, false, C::Canvas, canvas_imports::begin_path),
    row("move_to", 2, false, C::Canvas, canvas_imports::move_to),
    row("line_to", 2, false, C::Canvas, canvas_imports::line_to),
    row("close_path", 0, false, C::Canvas, canvas_imports::close_path),
    row("stroke", 0, false, C::Canvas, canvas_imports::stroke),
    row("fill", 0, false, C::Canvas, canvas_imports::fill),
    row("fill_text", 4, false, C::Canvas, canvas_imports::fill_text),
    row("measure_text", 2, true, C::Canvas, canvas_imports::measure_text),
    row("image_load", 2, true, C::Image, image_load_body, -1),
    row("image_ready", 1, true, C::Image, image_ready_body, -1),
    row("image_width", 1, true, C::Image, image_width_body),
    row("image_height", 1, true, C::Image, image_height_body),
    row("image_draw", 5, false, C::Image, image_draw_body),
    row("image_draw_sub", 9, false, C::Image, image_draw_sub_body),
    row("image_free", 1, false, C::Image, image_free_body),
    row("play_tone", 4, false, C::Audio, refused<0>),
    row("kv_set", 4, false, C::StorageKv, kv_set_body),
    row("kv_del", 2, false, C::StorageKv, kv_del_body),
    row("kv_get", 4, true, C::StorageKv, kv_get_body, -1),
    row("kv_keys", 4, true, C::StorageKv, kv_keys_body),
    row("fs_read", 2, true, C::StorageFs, refused<-1>, -1),
    row("fs_write", 4, true, C::StorageFs, refused<-1>, -1),
    row("fs_list", 2, true, C::StorageFs, refused<-1>, -1),
    row("fs_del", 2, true, C::StorageFs, refused<-1>, -1),
    row("host_call", 4, true, C::HostCall, host_call_body, -1),
    row("server_invoke", 4, true, C::ServerLogic, refused<-1>, -1),
    row("ai", 2, true, C::Ai, ai_body, -1),
    row("realtime_subscribe", 2, true, C::Realtime, realtime_subscribe_body, -1),
    row("realtime_publish", 4, false, C::Realtime, realtime_publish_body),
    row("text_prompt", 4, true, C::InputKeyboard, text_prompt_body, -1),
    row("post_message", 2, false, C::PostMessage, refused<0>),
    row("notify", 2, false, C::Notify, notify_body),
    row("open_url", 2, false, C::OpenUrl, open_url_body),
    row("set_embed", 2, false, C::SetEmbed, set_embed_body),
    row("random", 0, true, C::Randomness, random_body, 0.5),
    row("now_ms", 0, true, C::Wallclock, now_ms_body),
    row("epoch_ms", 0, true, C::Wallclock, epoch_ms_body),
    HostImport{"env", "abort", 4, false, C::Unknown, 0, abort_body},
    HostImport{"env", "seed", 0, true, C::Unknown, 0, seed_body},
};
// Adding or removing a row stops the build until this count is changed too.
static_assert(std::size(table) == 49);

// Linking refuses vectors and references through this test, so widen's default case isn't reached
// from a linked import.
bool is_number(wasm::ValType t) {
  return t == wasm::ValType::i32 || t == wasm::ValType::i64 || t == wasm::ValType::f32 || t == wasm::ValType::f64;
}

// An i64 beyond 2^53 in size may lose its low bits: 2^53 + 1 arrives as 2^53. The other three
// types convert exactly.
double widen(const wasm::Value& v) {
  switch (v.type) {
    case wasm::ValType::i32: return static_cast<double>(v.i32);
    case wasm::ValType::i64: return static_cast<double>(v.i64);
    case wasm::ValType::f32: return static_cast<double>(v.f32);
    case wasm::ValType::f64: return v.f64;
    default: return 0;
  }
}

}  // namespace

// The same 32 bits read as signed: 3000000000 becomes -1294967296.
int32_t to_int32(double x) { return static_cast<int32_t>(to_uint32(x)); }

uint32_t to_uint32(double x) {
  if (!std::isfinite(x)) return 0;
  double t = std::trunc(x);
  double m = std::fmod(t, 4294967296.0);
  // fmod keeps the sign of its first operand, and casting a negative double to an unsigned type
  // would be undefined.
  if (m < 0) m += 4294967296.0;
  return static_cast<uint32_t>(m);
}

namespace {

// The answer in the guest's declared result type.
wasm::Value narrow_answer(double x, wasm::ValType type) {
  // The integer types differ at their limits: i32 wraps through to_int32, while i64 saturates.
  switch (type) {
    case wasm::ValType::i32: return wasm::Value::from_i32(to_int32(x));
    case wasm::ValType::i64: {
      int64_t v = 0;
      // NaN fails both range tests below, so it must be caught before the cast. The upper bound is
      // 2^63 itself, since INT64_MAX has no exact double; -2^63 has one and passes through the
      // cast.
      if (std::isnan(x)) v = 0;
      else if (x >= 9223372036854775808.0) v = INT64_MAX;
      else if (x < -9223372036854775808.0) v = INT64_MIN;
      else v = static_cast<int64_t>(x);
      return wasm::Value::from_i64(v);
    }
    case wasm::ValType::f32: return wasm::Value::from_f32(static_cast<float>(x));
    default: return wasm::Value::from_f64(x);
  }
}

}  // namespace

std::span<const HostImport> host_import_table() { return table; }

std::string value_type_name(wasm::ValType type) {
  switch (type) {
    case wasm::ValType::i32: return "i32";
    case wasm::ValType::i64: return "i64";
    case wasm::ValType::f32: return "f32";
    case wasm::ValType::f64: return "f64";
    case wasm::ValType::v128: return "v128";
    default: return "a reference";
  }
}

// Checks and defines just the imports the module declares, and the first one that doesn't fit ends
// the linking with a message. Capabilities play no part here, so a module links even if it lacks
// some.
std::expected<wasm::Linker, std::string> link_host_imports(const wasm::Engine& engine, const wasm::Module& module,
                                                           std::span<const HostImport> rows) {
  wasm::Linker linker(engine);
  const std::string host_name = runtime_host_text();
  for (const wasm::ImportDesc& import : module.imports()) {
    const std::string display = import.module + "." + import.name;
    const HostImport* found = nullptr;
    // The search doesn't stop at a match, so if two rows share a name the later one wins.
    for (const HostImport& r : rows)
      if (r.module == import.module && r.name == import.name) found = &r;
    if (!found) {
      if (import.module == "host" || import.module == "env")
        return std::unexpected(fmt::format("it imports {}.{}, which {} doesn't provide (yet)", import.module, import.name, host_name));
      return std::unexpected(fmt::format("it imports {}.{}; a vesk may import only from host (and env.abort / env.seed)",
                                         import.module, import.name));
    }
    // Tested before the function type is read below.
    if (import.kind != wasm::ExternKind::func)
      return std::unexpected(fmt::format("it imports {}.{} as something other than a function", import.module, import.name));
    const wasm::FuncType& type = import.type.func;
    // The exact match is what lets bodies index their arguments without a bounds test, as
    // image_draw_sub_body does up to args[8].
    if (type.params.size() != found->params)
      return std::unexpected(fmt::format("it imports {} with {} parameter{}, and {} takes {}", display, type.params.size(),
                                         type.params.size() == 1 ? "" : "s", display, found->params));
    // Any mix of the four number types is accepted, since widen turns each into a double before
    // the body sees it.
    for (wasm::ValType p : type.params)
      if (!is_number(p))
        return std::unexpected(fmt::format("it imports {} with {} as a parameter; only numbers cross", display, value_type_name(p)));
    if (type.results.size() > 1)
      return std::unexpected(
          fmt::format("it imports {} expecting {} results; an import answers at most one", display, type.results.size()));
    // Stays empty when the guest declares no result, even for a row that answers; the bridge then
    // drops the value.
    std::optional<wasm::ValType> result;
    if (!type.results.empty()) {
      if (!is_number(type.results[0]))
        return std::unexpected(
            fmt::format("it imports {} expecting {} back; only numbers cross", display, value_type_name(type.results[0])));
      if (!found->answers)
        return std::unexpected(fmt::format("it imports {} expecting a value back, and {} answers nothing", display, display));
      result = type.results[0];
    }
    if (!found->body)
      return std::unexpected(fmt::format("{}.{} is in the import table without an implementation", import.module, import.name));
    // Copied out of the row because the bridge is called after this function has returned and must
    // not depend on the caller's rows.
    HostFn body = found->body;
    const VeskCapability capability = found->capability;
    const double refused_answer = found->refused_answer;
    auto bridge = [body, capability, refused_answer, result](wasm::Caller& caller, std::span<const wasm::Value> args,
                                             std::span<wasm::Value> results) -> std::optional<wasm::Trap> {
      HostState& host = *caller.store().host_data<HostState>();
      // The import fuel charge comes first: a guest out of fuel does not
      // reach the body.
      if (caller.fuel() < host.import_fuel_cost) {
        // The remainder is forfeited: with a cost of 100, a guest holding 60 traps with 0 left,
        // while one holding exactly 100 gets its call and continues with 0.
        caller.set_fuel(0);
        return wasm::Trap::make(wasm::TrapCode::out_of_fuel);
      }
      caller.set_fuel(caller.fuel() - host.import_fuel_cost);
      double in[9];
      const size_t n = std::min<size_t>(args.size(), 9);
      for (size_t i = 0; i < n; ++i) in[i] = widen(args[i]);
      // Capabilities are tested when an import is called, not when it is
      // linked: without its capability an import does nothing and answers
      // its refused value.
      std::expected<double, std::string> answer = refused_answer;
      if (capability == VeskCapability::Unknown || host.granted.contains(capability))
        answer = body(host, std::span<const double>(in, n));
      // A body's error ends the guest's call as a trap, with no result written; abort relies on
      // this.
      if (!answer) return wasm::Trap::host_error(std::move(answer.error()));
      if (result) results[0] = narrow_answer(*answer, *result);
      return std::nullopt;
    };
    auto defined = linker.define_func(import.module, import.name, type, bridge);
    if (!defined)
      return std::unexpected(fmt::format("{}.{} couldn't be linked: {}", import.module, import.name, defined.error().message));
  }
  return linker;
}

// Returns nothing when the vesk may run, otherwise the reason it may not. The manifest is
// validated before its other fields are relied on.
std::optional<std::string> admit_vesk(const PreparedVesk& vesk) {
  const Manifest& m = vesk.manifest;
  if (auto problems = validate_manifest(m); !problems.empty())
    return fmt::format("its manifest has problems: {}", fmt::join(problems, "; "));
  if (declares_server_logic(m)) return std::string("this vesk keeps its rules on a server and only runs inside a workspace");
  // A missing, zero or negative limit counts as 64 MB, so a host that allows 32 MB also refuses a
  // vesk that names no limit.
  int64_t asked = m.limits && m.limits->max_memory_mb && *m.limits->max_memory_mb > 0 ? *m.limits->max_memory_mb : 64;
  auto config = runtime_config();
  // Clamped before the cast, or a huge unsigned setting would turn negative and refuse every vesk.
  if (static_cast<int64_t>(std::min<uint64_t>(config->max_memory_mb, INT64_MAX)) < asked)
    return fmt::format("it asks for {} MB of memory, and {} gives a vesk at most {} MB", asked, config->host_name,
                       config->max_memory_mb);
  return std::nullopt;
}

// Returns an owned copy, so later writes to guest memory don't affect it. A refused range is an
// error, distinct from an empty text.
std::expected<std::string, TextRefused> read_guest_text(const std::optional<wasm::Memory>& memory, double ptr, double len,
                                                        uint64_t cap) {
  constexpr double limit = 9007199254740992.0;  // 2^53
  if (std::isnan(ptr)) ptr = 0;
  if (std::isnan(len)) len = 0;
  // Also refuses the infinities. Below 2^53 the casts are defined and simply drop a fraction.
  if (ptr < 0 || ptr >= limit || len < 0 || len >= limit) return std::unexpected(TextRefused{});
  const uint64_t p = static_cast<uint64_t>(ptr);
  const uint64_t n = static_cast<uint64_t>(len);
  if (n > cap) return std::unexpected(TextRefused{});
  const uint64_t size = memory ? memory->size_bytes() : 0;
  // Written as a subtraction so that no sum can overflow: with 65536 bytes of memory, p = 65530
  // and n = 10, 10 > 6 refuses. An empty text exactly at the end of memory is allowed.
  if (p > size || n > size - p) return std::unexpected(TextRefused{});
  // Must precede the data access: a guest without memory gets this far with pointer 0 and length
  // 0.
  if (n == 0) return std::string();
  std::string_view bytes(reinterpret_cast<const char*>(memory->data() + p), n);
  // A leading UTF-8 byte order mark is dropped, though its three bytes counted towards the cap.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return ::base::utf8_lossy(bytes);
}

}  // namespace vesk
