// One HTTP exchange over libcurl, with the failure split the forge's errors
// need: nothing came back (before the reply head) or the body broke off.
#pragma once

#include "kromet/forge_error.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace kromet::http {

struct Reply {
  long status = 0;
  std::string body;
};

struct Failure {
  bool head_received = false;  // false: Unreachable; true: Transfer
  TransportError error;
};

struct Exchange {
  std::string url;
  std::optional<std::string> json_body;  // POST when present, else GET
  std::chrono::milliseconds limit{0};    // the whole call, connecting included
  std::uint64_t max_body_bytes = 0;
};

// Blocks for at most `limit`.
std::variant<Reply, Failure> perform(const Exchange& exchange);

}  // namespace kromet::http
