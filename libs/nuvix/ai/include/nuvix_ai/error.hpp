// The one error type of the AI provider library: a reason plus the fields
// that reason carries, with the text a user reads. Free of JSON and HTTP so
// the stream readers that produce it stay light.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nuvix_ai {

enum class AiErrorKind {
  Provider,
  Http,
  InvalidInput,
  Unsupported,
  Transport,
  RateLimited,
  RateLimitedBy,
  Authentication,
  ContextLengthExceeded,
  ModelNotFound,
  ToolExecutionFailed,
  BudgetExceeded,
  Internal,
};

struct AiError {
  AiErrorKind kind = AiErrorKind::Internal;
  std::string message;   // Provider, InvalidInput, Unsupported, Transport, Authentication,
                         // ToolExecutionFailed, BudgetExceeded, Internal
  std::string provider;  // Http, RateLimitedBy, Authentication, ContextLengthExceeded, ModelNotFound
  std::uint16_t status = 0;  // Http
  std::string body;          // Http
  std::optional<std::uint64_t> retry_after_ms;  // RateLimitedBy
  std::uint32_t max = 0;                        // ContextLengthExceeded
  std::optional<std::uint32_t> requested;       // ContextLengthExceeded
  std::string model;                            // ModelNotFound
  std::string tool;                             // ToolExecutionFailed

  static AiError provider_error(std::string message);
  static AiError http(std::string provider, std::uint16_t status, std::string body);
  static AiError transport(std::string message);
  static AiError rate_limited_by(std::string provider, std::optional<std::uint64_t> retry_after_ms);
  static AiError authentication(std::string provider, std::string message);
  static AiError of(AiErrorKind kind, std::string message);

  bool operator==(const AiError&) const = default;
};

// The text form shown to a user. Never fails.
std::string ai_error_display(const AiError& error);

// The shared rule for replies outside 200..299: 401/403 give Authentication,
// 429 gives RateLimitedBy without a delay (the body is dropped), every other
// status gives Http with the body text.
AiError http_status_error(std::string_view provider, std::uint16_t status, std::string body);

}  // namespace nuvix_ai
