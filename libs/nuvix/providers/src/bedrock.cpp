// The Bedrock provider object: credentials, signed requests to Converse and
// ConverseStream, and the readers of their replies.
#include "nuvix_providers/bedrock.hpp"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include "call.hpp"
#include "json_read.hpp"
#include "nuvix_providers/event_stream.hpp"
#include "nuvix_providers/ollama.hpp"
#include "nuvix_providers/sigv4.hpp"

namespace nuvix_providers {

using namespace nuvix_ai;

namespace {

// Builds AWS-signed requests for Bedrock and passes them to the shared call code.
// bedrock_provider_new checks the credentials and settles the endpoint; complete and stream then
// turn a request into a Converse body, and Impl::prepare finds the keys, signs the POST and
// attaches the reader for error replies. stream prepares its call at once, while complete wraps
// the same steps in a callable. Default credentials are looked up again for each prepared call, so
// a changed environment or file takes effect without a new provider.
constexpr std::uint8_t bedrock_capabilities[] = {0, 1, 2, 5};

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  // An empty or badly encoded value counts as unset, so callers go on to their next source.
  if (value == nullptr || *value == '\0' || !::base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// One profile of the shared credentials file, in its INI form.
std::optional<AwsKeys> keys_from_file(const std::string& path, const std::string& profile) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  bool inside = false;
  AwsKeys keys;
  std::optional<std::string> access, secret, token;
  while (std::getline(in, line)) {
    std::string_view text = ::base::trim_white_space(line);
    if (text.empty() || text.front() == '#' || text.front() == ';') continue;
    if (text.front() == '[') {
      // The header must match exactly, so "[work]" opens profile work and "[profile work]" does
      // not. Each header sets the flag anew, which ends the wanted section when another begins.
      inside = text == "[" + profile + "]";
      continue;
    }
    if (!inside) continue;
    // Split at the first equals sign only, because a value may contain more of them: "a = b=c"
    // gives key "a" and value "b=c".
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = ::base::trim_white_space(text.substr(0, eq));
    std::string value(::base::trim_white_space(text.substr(eq + 1)));
    if (key == "aws_access_key_id") access = value;
    else if (key == "aws_secret_access_key") secret = value;
    else if (key == "aws_session_token") token = value;
  }
  // The two keys count only as a pair. The session token is optional, and an empty one is treated
  // as absent.
  if (!access || !secret || access->empty() || secret->empty()) return std::nullopt;
  keys.access_key = *access;
  keys.secret_key = *secret;
  if (token && !token->empty()) keys.session_token = *token;
  return keys;
}

// SigV4 wants UTC in its compact form, such as 20240102T030405Z, hence gmtime_r and not local
// time.
std::string amz_date(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

// "https://host:port/any" → "host:port".
std::string host_of(const std::string& endpoint) {
  std::string_view rest = endpoint;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  // Without a slash, find returns npos and substr keeps the whole rest. The port stays in, since
  // the signed host has to match the one the request is sent to.
  rest = rest.substr(0, rest.find('/'));
  return std::string(rest);
}

}  // namespace

// The environment is tried before the file. An access key without its secret is not enough, and
// the search then moves on to the file.
std::optional<AwsKeys> aws_default_credentials() {
  if (auto access = env("AWS_ACCESS_KEY_ID"))
    if (auto secret = env("AWS_SECRET_ACCESS_KEY")) {
      AwsKeys keys{*access, *secret, std::nullopt};
      if (auto token = env("AWS_SESSION_TOKEN")) keys.session_token = *token;
      return keys;
    }
  std::string path;
  // A path given in the environment wins outright: if that file cannot be read, the one under HOME
  // is not tried.
  if (auto file = env("AWS_SHARED_CREDENTIALS_FILE")) path = *file;
  else if (auto home = env("HOME")) path = *home + "/.aws/credentials";
  else return std::nullopt;
  return keys_from_file(path, env("AWS_PROFILE").value_or("default"));
}

// Being nested gives it access to the provider's private members while its definition stays in the
// source file.
struct BedrockProvider::Impl {
  // The signed POST of one operation, or the error that stops it before
  // anything is sent.
  static PreparedCall prepare(const BedrockProvider& p, const ConverseRequest& converse, bool stream) {
    AwsKeys keys;
    if (p.credentials_.use_default_provider) {
      auto found = aws_default_credentials();
      if (!found)
        return std::unexpected(AiError::transport(
            "bedrock: no AWS credentials found in the environment or the shared credentials file"));
      keys = std::move(*found);
    } else {
      // bedrock_provider_new refuses static credentials that lack either key, so the empty
      // fallback matters only for a provider constructed directly.
      keys.access_key = p.credentials_.access_key.value_or(Secret());
      keys.secret_key = p.credentials_.secret_key.value_or(Secret());
      keys.session_token = p.credentials_.session_token;
    }
    // Two spellings of one path: the wire form goes into the URL and the canonical form into the
    // signature.
    const SigV4Path path = sigv4_path({"model", converse.model_id, stream ? "converse-stream" : "converse"});
    CallSpec spec;
    spec.provider = "bedrock";
    spec.client = p.client_;
    spec.carries_secret = true;
    spec.request = json_post(*p.client_, p.endpoint_ + path.wire, converse.body);
    // Captures the mode because the two operations map the same service error to different
    // AiErrors.
    spec.error_reply = [stream](const HttpHead& head, std::string body) {
      const BedrockServiceError e = bedrock_service_error(head, body);
      return stream ? bedrock_stream_error(e) : bedrock_converse_error(e);
    };

    SigV4Request signing;
    signing.method = "POST";
    signing.canonical_uri = path.canonical;
    // The order matters: the signing call below reads the date back as headers[2].
    signing.headers = {{"content-type", "application/json"},
                       {"host", host_of(p.endpoint_)},
                       {"x-amz-date", amz_date(p.clock_ ? p.clock_() : std::chrono::system_clock::now())}};
    // Added before signing so that the signature covers it, and at the end so that the date keeps
    // its index.
    if (keys.session_token) signing.headers.emplace_back("x-amz-security-token", keys.session_token->reveal());
    // Taken from the finished request, so the bytes that are signed are the bytes that are sent.
    signing.payload = spec.request.body;
    // Reusing the date header ties the signature to a single clock reading; a second reading could
    // fall in another second and disagree with the header.
    const SigV4Signature signature =
        sigv4_sign(signing, {signing.headers[2].second, p.credentials_.region, "bedrock"},
                   {keys.access_key.reveal(), keys.secret_key.reveal()});
    // The headers from json_post give way to the signed set, so none is sent twice or with another
    // value than the signed one. The accept and authorization headers come after signing and are
    // not part of it.
    spec.request.headers.clear();
    for (const auto& [name, value] : signing.headers) spec.request.headers.push_back(name + ": " + value);
    spec.request.headers.push_back("accept: " + std::string(stream ? "application/vnd.amazon.eventstream"
                                                                     : "application/json"));
    spec.request.headers.push_back("authorization: " + signature.authorization);
    return spec;
  }
};

// The clock may be empty, in which case prepare reads the system clock; a supplied one makes the
// signing date predictable.
BedrockProvider::BedrockProvider(ProviderConfig config, AwsCredentials credentials, std::string endpoint,
                                 std::shared_ptr<HttpClient> client,
                                 std::function<std::chrono::system_clock::time_point()> clock)
    : config_(std::move(config)),
      credentials_(std::move(credentials)),
      endpoint_(std::move(endpoint)),
      client_(std::move(client)),
      clock_(std::move(clock)) {}

std::span<const std::uint8_t> BedrockProvider::capabilities() const { return bedrock_capabilities; }

std::unique_ptr<Completion> BedrockProvider::complete(AiRequest request) const {
  // Read before the request is moved into the closure below, which would leave it without a
  // reliable value.
  const std::string model_id = request.model.value_or(config_.model);
  // The closure owns copies of the provider and the request, so the completion may outlive both.
  return make_completion(
      [self = *this, request = std::move(request)]() -> PreparedCall {
        auto converse = converse_request(self.config_, request);
        if (!converse) return std::unexpected(std::move(converse.error()));
        return Impl::prepare(self, *converse, false);
      },
      [model_id](const std::string& text) { return bedrock_decode_reply(text, model_id); });
}

std::unique_ptr<EventStream> BedrockProvider::stream(AiRequest request) const {
  const std::string model_id = request.model.value_or(config_.model);
  auto converse = converse_request(config_, request);
  // There is no error return here, so a request that could not be built is wrapped as a failed
  // PreparedCall and handed to make_stream like an error from prepare.
  PreparedCall spec = converse ? Impl::prepare(*this, *converse, true) : PreparedCall(std::unexpected(converse.error()));
  return make_stream(std::move(spec), bedrock_stream_decoder(model_id, new_uuid_v4()));
}

std::expected<std::shared_ptr<BedrockProvider>, AiError> bedrock_provider_new(ProviderConfig config,
                                                                              BedrockOptions options) {
  const auto* aws = std::get_if<AwsCredentials>(&config.credentials);
  if (aws == nullptr)
    return std::unexpected(AiError::of(AiErrorKind::InvalidInput, "Bedrock provider requires ProviderCredentials::Aws"));
  if (!aws->use_default_provider && (!aws->access_key || !aws->secret_key))
    return std::unexpected(AiError::of(
        AiErrorKind::InvalidInput,
        "Bedrock static credentials need both access_key and secret_key (or set use_default_provider: true)"));
  // The pointer above looks into config, which is moved into the provider at the end, so the
  // credentials are copied while it is still whole.
  AwsCredentials credentials = *aws;
  auto client = make_client(config, std::move(options.driver));
  if (!client) return std::unexpected(std::move(client.error()));
  // A given endpoint replaces the regional host, but signing still uses the region from the
  // credentials.
  std::string endpoint =
      options.endpoint.value_or("https://bedrock-runtime." + credentials.region + ".amazonaws.com");
  return std::make_shared<BedrockProvider>(std::move(config), std::move(credentials), std::move(endpoint),
                                           std::move(*client), std::move(options.clock));
}

}  // namespace nuvix_providers
