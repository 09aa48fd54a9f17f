// What the agents panel and its rail read: the local coding-agent
// sessions, the user's other computers with theirs, and the agents of the
// agent platform; and the actions a frame of the panel asks for.
#pragma once

#include "agents/activity.hpp"
#include "agents/agent_cells.hpp"
#include "agents/session_scan.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tolvane::agents {

// Another of the user's computers, with its sessions.
struct OtherComputer {
  std::string name;
  bool stale = false;  // not heard from recently
  std::vector<SessionRow> rows;
  std::string instance_id;
};

using Uuid = std::array<std::uint8_t, 16>;

struct PlatformAgentRecord {
  std::string name;
  Uuid id{};       // the id an agent tab is keyed by
  Uuid cell_id{};  // names its cell
  std::string run_state;  // "running", "finished", "failed", "canceled" or empty
};

struct PlatformSignedOut {};
struct PlatformConnecting {};
struct PlatformLoaded {
  std::vector<PlatformAgentRecord> agents;
};
struct PlatformFailed {
  std::string error;
};
using PlatformState = std::variant<PlatformSignedOut, PlatformConnecting, PlatformLoaded, PlatformFailed>;

struct AgentsPanelState {
  PlatformState platform;
  std::vector<SessionRow> local;
  std::vector<OtherComputer> computers;
};

// Actions a frame of the panel asks for, carried out after it is drawn.
struct OpenConversationAction {
  std::string name;
  Uuid agent_id{};
  friend bool operator==(const OpenConversationAction&, const OpenConversationAction&) = default;
};
using AgentPanelAction = std::variant<OpenConversationAction, CellAction>;

// A UUID as hyphenated lower-case text (8-4-4-4-12).
std::string uuid_text(const Uuid& id);

// An agent of the agent platform as a tool call names it: by id, by name,
// or by name and discriminator.
struct AgentRefName {
  std::string name;
};
struct AgentRefNameTag {
  std::string name;
  std::string discriminator;
};
using AgentRef = std::variant<Uuid, AgentRefName, AgentRefNameTag>;

// The reference on one short line, for messages about it: the id's
// hyphenated form; the name with its white space collapsed and cut after
// 80 characters (marked "…"); "{name}#{discriminator}" with only the name
// cut.
std::string agent_ref_label(const AgentRef& ref);

// An agent of the agent platform as the picker lists it.
struct PickerAgent {
  std::string name;
  std::string label;  // the second label, matched after "#"
  std::string description;
  std::string status;
  Uuid id{};
};

// The agents the query matches, best first (equal scores keep the list's
// order), as index and score; every agent with score 0 for an empty query.
std::vector<std::pair<std::size_t, std::int32_t>> rank_picker_agents(std::string_view query,
                                                                     const std::vector<PickerAgent>& agents);

// How a local session reads in the panel.
enum class SessionState : std::uint8_t {
  Working,  // busy
  Asking,   // idle with a question to the user open
  Waiting,  // idle, its turn finished, within `waiting_window` (or no time known)
  Parked,   // idle for longer than that
  Other,    // any other status the agent reports
};

SessionState session_state(const SessionRow& row, UtcTime now);

// "working", "waiting for your answer", "waiting on you", "parked", or the
// agent's own status text.
std::string session_state_text(const SessionRow& row, UtcTime now);

struct AgentCounts {
  std::size_t working = 0;
  std::size_t waiting = 0;
  friend bool operator==(const AgentCounts&, const AgentCounts&) = default;
};

// Busy sessions are working; waiting ones are those `agent_waiting` counts.
AgentCounts count_agents(const std::vector<SessionRow>& rows, UtcTime now);

// "{} working" and "{} waiting on you" joined with " · "; "all quiet".
std::string agents_summary_text(const AgentCounts& counts);

}  // namespace tolvane::agents
