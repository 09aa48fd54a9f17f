// AWS Signature Version 4: the signature a request to an AWS service
// carries in its Authorization header. Pure functions over the request's
// parts, so a test can hold them to AWS's published examples and a fake
// service can recompute them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvix_providers {

struct SigV4Key {
  std::string access_key;
  std::string secret_key;
};

struct SigV4Request {
  std::string method;          // "POST"
  std::string canonical_uri;   // already in canonical form (see sigv4_canonical_uri)
  std::string canonical_query; // already sorted and encoded; empty for none
  // The headers to sign, names in lower case, values trimmed; `host` among them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view payload;
};

struct SigV4Scope {
  std::string amz_date;  // "20110909T233600Z"
  std::string region;
  std::string service;
};

// The canonical request, the string to sign, the signing key (hex) and the
// Authorization header value of `request`, all shown for tests.
struct SigV4Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signing_key_hex;
  std::string signature;
  std::string authorization;
};

SigV4Signature sigv4_sign(const SigV4Request& request, const SigV4Scope& scope, const SigV4Key& key);

// RFC 3986 encoding as SigV4 wants it: every byte but A-Z a-z 0-9 - _ . ~
// becomes %XX with upper-case hex.
std::string sigv4_uri_encode(std::string_view text);

// The path of a request to a service other than S3 as it travels (each
// segment encoded once) and as it is signed (each segment encoded twice):
// a Bedrock model id such as "anthropic.claude-v2:1" puts a ':' in a segment.
struct SigV4Path {
  std::string wire;
  std::string canonical;
};
SigV4Path sigv4_path(const std::vector<std::string>& segments);

// Lower-case hex SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

}  // namespace nuvix_providers
