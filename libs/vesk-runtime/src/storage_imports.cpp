// The key-value imports: texts read from the guest, the store's rules, and
// answers copied back into guest memory. Nothing here traps; refusals are
// counted notices, reads answer -1 or 0.
#include "import_bodies.hpp"

#include <cmath>
#include <cstring>

#include "imports.hpp"
#include "vm.hpp"

namespace vesk {
namespace {

constexpr double two_to_53 = 9007199254740992.0;

// Copies `bytes` to `out_ptr` in guest memory; false when the range is bad.
bool copy_out(HostState& host, double out_ptr, std::string_view bytes) {
  if (std::isnan(out_ptr)) out_ptr = 0;
  if (out_ptr < 0 || out_ptr >= two_to_53) return false;
  const uint64_t at = static_cast<uint64_t>(out_ptr);
  const uint64_t size = host.memory ? host.memory->size_bytes() : 0;
  if (at > size || bytes.size() > size - at) return false;
  if (!bytes.empty()) std::memcpy(host.memory->data() + at, bytes.data(), bytes.size());
  return true;
}

// The answer of a read: L copied, -L when the room is smaller (NaN room
// never is), `bad` when the output range is bad.
double answer_read(HostState& host, std::string_view import_name, std::string_view bytes, double out_ptr, double out_cap,
                   double bad) {
  const double length = static_cast<double>(bytes.size());
  if (length > out_cap) return -length;
  if (!copy_out(host, out_ptr, bytes)) {
    note_bad_bytes(host, import_name);
    return bad;
  }
  return length;
}

}  // namespace

ImportAnswer kv_set_body(HostState& host, std::span<const double> args) {
  if (!host.kv) return 0.0;
  // Both texts are read before either is judged.
  auto key = read_guest_text(host.memory, args[0], args[1], kv_read_cap);
  auto value = read_guest_text(host.memory, args[2], args[3], kv_value_cap);
  if (!key || !value) {
    note_bad_bytes(host, "kv_set");
    return 0.0;
  }
  if (auto refused = kv_store_put(*host.kv, std::move(*key), std::move(*value))) note_storage_refusal(host, *refused);
  return 0.0;
}

ImportAnswer kv_del_body(HostState& host, std::span<const double> args) {
  if (!host.kv) return 0.0;
  auto key = read_guest_text(host.memory, args[0], args[1], kv_read_cap);
  if (!key) {
    note_bad_bytes(host, "kv_del");
    return 0.0;
  }
  kv_store_delete(*host.kv, std::move(*key));
  return 0.0;
}

ImportAnswer kv_get_body(HostState& host, std::span<const double> args) {
  if (!host.kv) return -1.0;
  auto key = read_guest_text(host.memory, args[0], args[1], kv_read_cap);
  if (!key) {
    note_bad_bytes(host, "kv_get");
    return -1.0;
  }
  auto found = host.kv->entries.find(*key);
  if (found == host.kv->entries.end()) return -1.0;
  return answer_read(host, "kv_get", found->second, args[2], args[3], -1.0);
}

ImportAnswer kv_keys_body(HostState& host, std::span<const double> args) {
  if (!host.kv) return 0.0;
  auto prefix = read_guest_text(host.memory, args[0], args[1], kv_read_cap);
  if (!prefix) {
    note_bad_bytes(host, "kv_keys");
    return 0.0;
  }
  auto keys = kv_store_keys(*host.kv, *prefix);
  if (!keys) return 0.0;
  return answer_read(host, "kv_keys", *keys, args[2], args[3], 0.0);
}

}  // namespace vesk
