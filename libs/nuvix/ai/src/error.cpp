// Text forms of AiError and the shared HTTP status rule.
#include "nuvix_ai/error.hpp"

#include <utility>

namespace nuvix_ai {

// Builds errors through named constructors that fill just the fields their kind uses, then turns
// an error into one line of text chosen by that kind. Kinds that need only a message go through
// of, while those tied to a provider set their fields directly. http_status_error sits on top and
// picks the constructor that suits a reply's status.
AiError AiError::provider_error(std::string message) { return of(AiErrorKind::Provider, std::move(message)); }

AiError AiError::http(std::string provider, std::uint16_t status, std::string body) {
  AiError e;
  e.kind = AiErrorKind::Http;
  e.provider = std::move(provider);
  e.status = status;
  e.body = std::move(body);
  return e;
}

AiError AiError::transport(std::string message) { return of(AiErrorKind::Transport, std::move(message)); }

AiError AiError::rate_limited_by(std::string provider, std::optional<std::uint64_t> retry_after_ms) {
  AiError e;
  e.kind = AiErrorKind::RateLimitedBy;
  e.provider = std::move(provider);
  e.retry_after_ms = retry_after_ms;
  return e;
}

AiError AiError::authentication(std::string provider, std::string message) {
  AiError e;
  e.kind = AiErrorKind::Authentication;
  e.provider = std::move(provider);
  e.message = std::move(message);
  return e;
}

// Sets nothing but kind and message, so a caller making a kind whose text also shows a provider,
// model or tool has to fill those fields afterwards.
AiError AiError::of(AiErrorKind kind, std::string message) {
  AiError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

std::string ai_error_display(const AiError& e) {
  switch (e.kind) {
    case AiErrorKind::Provider: return "provider error: " + e.message;
    case AiErrorKind::Http:
      return "provider " + e.provider + " returned " + std::to_string(e.status) + ": " + e.body;
    case AiErrorKind::InvalidInput: return "invalid input: " + e.message;
    case AiErrorKind::Unsupported: return "unsupported: " + e.message;
    case AiErrorKind::Transport: return "transport: " + e.message;
    case AiErrorKind::RateLimited: return "rate limited";
    case AiErrorKind::RateLimitedBy:
      // Presence is tested, not the value, so a delay of 0 still prints "retry after 0ms".
      if (e.retry_after_ms)
        return "rate limited by provider " + e.provider + " (retry after " +
               std::to_string(*e.retry_after_ms) + "ms)";
      return "rate limited by provider " + e.provider;
    case AiErrorKind::Authentication:
      return "authentication failed for provider " + e.provider + ": " + e.message;
    // An unset requested prints as "unknown", while max is printed whatever it holds.
    case AiErrorKind::ContextLengthExceeded:
      return "context length exceeded for provider " + e.provider + " (max: " + std::to_string(e.max) +
             ", requested: " + (e.requested ? std::to_string(*e.requested) : std::string("unknown")) + ")";
    case AiErrorKind::ModelNotFound: return "model not found: " + e.model + " for provider " + e.provider;
    case AiErrorKind::ToolExecutionFailed: return "tool execution failed: " + e.tool + ": " + e.message;
    case AiErrorKind::BudgetExceeded: return "budget exceeded: " + e.message;
    case AiErrorKind::Internal: return "internal: " + e.message;
  }
  // Reached only when kind holds a value outside the cases above.
  return "internal: unknown error";
}

AiError http_status_error(std::string_view provider, std::uint16_t status, std::string body) {
  // The authentication constructor takes no status, so the number is kept in the message: 401 with
  // an empty body gives "auth failed (401): ".
  if (status == 401 || status == 403)
    return AiError::authentication(std::string(provider),
                                   "auth failed (" + std::to_string(status) + "): " + body);
  // The body is dropped and the delay stays unset, so the text ends after the provider's name.
  if (status == 429) return AiError::rate_limited_by(std::string(provider), std::nullopt);
  return AiError::http(std::string(provider), status, std::move(body));
}

}  // namespace nuvix_ai
