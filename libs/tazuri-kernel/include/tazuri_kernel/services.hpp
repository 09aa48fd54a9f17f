// The platform services a kernel asks (grant, egress, the owner's apps,
// topics), the host-side ones that describe a kernel opened by the host
// (nothing beyond the disk), and the system files rendered from them:
// /etc/caps, /etc/grid, /etc/persona, /etc/egress and /etc/owner.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tazuri_kernel {

struct RungBudget {
  std::uint32_t calls_per_minute = 0;
  std::uint64_t units_per_minute = 0;
  std::uint64_t units_per_day = 0;
  std::uint32_t concurrent = 0;
  std::uint64_t units_out_per_minute = 0;
  bool operator==(const RungBudget&) const = default;
};

struct Rung {
  std::string name;
  RungBudget budget;
  bool operator==(const Rung&) const = default;
};

struct GridFacts {
  std::string id;  // empty for the public grid
  std::string name;
  std::string mode;
  bool library = false;
};

struct PersonaFacts {
  std::string name;
  std::string kind;
};

struct GrantRange {
  std::string run_id;
  std::string side;
  std::uint64_t end = 0;  // Unix milliseconds
};

struct GrantFacts {
  std::uint64_t generation = 0;
  std::string label;
  GridFacts grid;
  PersonaFacts owner;
  std::vector<Rung> rungs;
  std::optional<GrantRange> range;
  bool is_signed = false;
};

struct RungUse {
  std::string name;
  std::uint64_t calls = 0;
  std::uint64_t units = 0;
  std::uint64_t units_today = 0;
  std::uint64_t in_flight = 0;
};

struct EgressGrant {
  std::string name;
  std::uint16_t port = 0;
  std::vector<std::string> kinds;      // "fetch", "stream", "datagram"
  std::vector<std::string> addresses;
};

struct SurfaceReach {
  std::string surface;
  std::vector<std::string> scopes;
  bool agents = false;
  bool change = false;
  bool operator==(const SurfaceReach&) const = default;
};

class GrantService {
public:
  virtual ~GrantService() = default;
  virtual GrantFacts current() = 0;
  virtual std::uint64_t generation() = 0;
  virtual std::vector<RungUse> usage() = 0;
  virtual std::vector<std::string> take_flags() = 0;
};

class EgressService {
public:
  virtual ~EgressService() = default;
  virtual std::vector<EgressGrant> grants() = 0;
  // Every connection operation (fetch, open, open_stream, write, read,
  // send_datagram, recv_datagram, accept_stream) answers through here.
  virtual std::expected<std::vector<std::uint8_t>, std::string> connection_call(std::string_view operation) = 0;
  virtual std::optional<std::uint32_t> max_datagram() = 0;
  virtual void close(std::uint64_t connection) = 0;
};

class OwnerSurfaces {
public:
  virtual ~OwnerSurfaces() = default;
  virtual std::vector<SurfaceReach> reach() = 0;
  // A call into an app, or a stream opened to one.
  virtual std::expected<std::vector<std::uint8_t>, std::string> call(std::string_view surface, std::string_view operation) = 0;
};

class TopicsService {
public:
  virtual ~TopicsService() = default;
  // declare, published, retire, publish, subscribers, admit, refuse,
  // subscribe, unsubscribe, subscriptions, collect, ack.
  virtual std::expected<std::vector<std::uint8_t>, std::string> call(std::string_view operation) = 0;
};

// The host-side services: no signed grant, no internet, no apps, no topics.
class UnsignedGrant final : public GrantService {
public:
  GrantFacts current() override;
  std::uint64_t generation() override { return 0; }
  std::vector<RungUse> usage() override;
  std::vector<std::string> take_flags() override { return {}; }
};

class NoEgress final : public EgressService {
public:
  std::vector<EgressGrant> grants() override { return {}; }
  std::expected<std::vector<std::uint8_t>, std::string> connection_call(std::string_view operation) override;
  std::optional<std::uint32_t> max_datagram() override { return std::nullopt; }
  void close(std::uint64_t) override {}
};

class NoOwnerSurfaces final : public OwnerSurfaces {
public:
  std::vector<SurfaceReach> reach() override { return {}; }
  std::expected<std::vector<std::uint8_t>, std::string> call(std::string_view surface, std::string_view operation) override;
};

class NoTopics final : public TopicsService {
public:
  std::expected<std::vector<std::uint8_t>, std::string> call(std::string_view operation) override;
};

// Grant facts and /etc/caps.
GrantFacts unsigned_grant_facts();
std::string_view rung_unit(std::string_view rung);
std::vector<Rung> caps_display_rungs(const GrantFacts& facts);
std::vector<std::string> rungs_not_allowed(const GrantFacts& facts);
std::string caps_text(const GrantFacts& facts);

// /etc/grid and /etc/persona.
struct Persona {
  std::string name;
  std::string kind;  // "agent" or "person"
  bool operator==(const Persona&) const = default;
};
std::string clean_word(std::string_view text);
std::optional<std::string> grid_display_name(const GrantFacts& facts);
std::string grid_text(const GrantFacts& facts);
bool persona_name_ok(std::string_view name);
std::optional<Persona> persona_from_texts(std::string_view name, std::string_view kind);
std::optional<std::string> persona_text(const GrantFacts& facts);
// The system file at `path` rendered from the facts, or none.
std::optional<std::string> grant_file_text(const GrantFacts& facts, std::string_view path);
std::optional<std::string> not_on_grid_wording(const GrantFacts& facts, std::string_view machine, std::string_view error);

// /etc/egress.
std::string clean_field(std::string_view text);
std::string render_egress_file(const std::vector<EgressGrant>& grants);

// /etc/owner.
std::vector<SurfaceReach> owner_reach_clean(const std::vector<SurfaceReach>& reach);
std::string owner_file_text(const std::vector<SurfaceReach>& reach);

}  // namespace tazuri_kernel
