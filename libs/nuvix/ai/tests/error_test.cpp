// Text forms of the errors and the shared status rule.
#include "nuvix_ai/error.hpp"

#include <gtest/gtest.h>

namespace {

using namespace nuvix_ai;

// Checks the exact text of each error kind and the kind chosen for a set of HTTP statuses. Errors
// with a constructor of their own are built in the table; those that need further fields are put
// together first. The status test compares whole AiError values, so a stray field would show up as
// well as a wrong kind.
TEST(NuvixAiError, TextForms) {
  AiError ctx;
  ctx.kind = AiErrorKind::ContextLengthExceeded;
  ctx.provider = "openai";
  ctx.max = 100;
  ctx.requested = 120;
  AiError model;
  model.kind = AiErrorKind::ModelNotFound;
  model.provider = "ollama";
  model.model = "m1";
  AiError tool = AiError::of(AiErrorKind::ToolExecutionFailed, "boom");
  // of leaves the tool name alone, so it is set here for the text to show it.
  tool.tool = "grep";
  const std::pair<AiError, std::string> cases[] = {
      {AiError::provider_error("x"), "provider error: x"},
      {AiError::http("anthropic", 500, ""), "provider anthropic returned 500: "},
      {AiError::of(AiErrorKind::InvalidInput, "x"), "invalid input: x"},
      {AiError::of(AiErrorKind::Unsupported, "x"), "unsupported: x"},
      {AiError::transport("x"), "transport: x"},
      {AiError::of(AiErrorKind::RateLimited, ""), "rate limited"},
      {AiError::rate_limited_by("openai", 1500), "rate limited by provider openai (retry after 1500ms)"},
      {AiError::rate_limited_by("openai", std::nullopt), "rate limited by provider openai"},
      {AiError::authentication("ollama", "no"), "authentication failed for provider ollama: no"},
      {ctx, "context length exceeded for provider openai (max: 100, requested: 120)"},
      {model, "model not found: m1 for provider ollama"},
      {tool, "tool execution failed: grep: boom"},
      {AiError::of(AiErrorKind::BudgetExceeded, "x"), "budget exceeded: x"},
      {AiError::of(AiErrorKind::Internal, "x"), "internal: x"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(ai_error_display(error), text);
}

TEST(NuvixAiError, StatusRule) {
  EXPECT_EQ(http_status_error("anthropic", 403, "forbidden"), AiError::authentication("anthropic", "auth failed (403): forbidden"));
  EXPECT_EQ(http_status_error("openai", 401, ""), AiError::authentication("openai", "auth failed (401): "));
  // The body "slow down" must not survive in the result.
  EXPECT_EQ(http_status_error("openai", 429, "slow down"), AiError::rate_limited_by("openai", std::nullopt));
  // Statuses without a rule of their own keep both number and body, as do 404 here and 529 below.
  EXPECT_EQ(http_status_error("ollama", 404, "model not found"), AiError::http("ollama", 404, "model not found"));
  EXPECT_EQ(http_status_error("anthropic", 529, "overloaded"), AiError::http("anthropic", 529, "overloaded"));
}

}  // namespace
