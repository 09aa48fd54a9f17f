// Every failure of the forge's model calls as one value, its text for the
// user and the log, and whether sending the same request again may help.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace kromet {

// What the HTTP layer reports, with the two facts the retry decision needs.
struct TransportError {
  std::string text;
  bool timed_out = false;
  bool connect_failed = false;
  bool operator==(const TransportError&) const = default;
};

struct Unreachable {
  std::string url;
  std::string backend;
  TransportError cause;
  bool operator==(const Unreachable&) const = default;
};
struct ModelMissing {
  std::string model;
  bool operator==(const ModelMissing&) const = default;
};
struct Rejected {
  std::string backend;
  std::string message;
  bool operator==(const Rejected&) const = default;
};
struct BadReply {
  std::string text;  // at most 200 characters
  bool operator==(const BadReply&) const = default;
};
struct BudgetExhausted {
  std::string model;
  std::uint32_t budget = 0;
  bool operator==(const BudgetExhausted&) const = default;
};
struct Transfer {
  TransportError cause;
  bool operator==(const Transfer&) const = default;
};
struct Json {
  std::string message;
  std::uint64_t line = 0;  // 1-based; 0 when there is no position
  std::uint64_t column = 0;
  bool operator==(const Json&) const = default;
};

using ForgeError = std::variant<Unreachable, ModelMissing, Rejected, BadReply, BudgetExhausted, Transfer, Json>;

// The first line, and for some variants "\n  → " and a hint.
std::string forge_error_text(const ForgeError& error);
void forge_error_text(const ForgeError& error, std::string& sink);
bool is_transient_error(const ForgeError& error);

}  // namespace kromet
