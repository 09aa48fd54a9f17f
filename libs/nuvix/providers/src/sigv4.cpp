// AWS Signature Version 4 over SHA-256 (libs/base) and OpenSSL's HMAC.
#include "nuvix_providers/sigv4.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>

#include <base/sha256.hpp>

namespace nuvix_providers {
namespace {

// Signs a request by a fixed chain: the headers are sorted and joined with the method, path, query
// and payload hash into a canonical request, the hash of that goes into the string to sign, and a
// key derived by four chained HMACs signs the string. The path and query must arrive already
// encoded, since sigv4_sign copies them in unchanged; sigv4_path makes the path in both its forms.
constexpr char hex_digits[] = "0123456789abcdef";

std::string to_hex(const unsigned char* data, std::size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += hex_digits[data[i] >> 4];
    out += hex_digits[data[i] & 0xf];
  }
  return out;
}

using Mac = std::array<unsigned char, 32>;

Mac hmac(std::string_view key, std::string_view data) {
  Mac out{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &size);
  return out;
}

// Lets the raw 32 bytes of one HMAC serve as the key of the next. The view only borrows them, so
// the Mac must outlive it.
std::string_view as_text(const Mac& mac) { return {reinterpret_cast<const char*>(mac.data()), mac.size()}; }

}  // namespace

std::string sha256_hex(std::string_view data) {
  const auto digest = base::sha256(data);
  return to_hex(digest.data(), digest.size());
}

std::string sigv4_uri_encode(std::string_view text) {
  static constexpr char upper[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps c >> 4 within 0..15 for bytes of 0x80 and up: 0xC3 becomes %C3. A
  // slash is escaped as well, so a path must be encoded segment by segment.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += upper[c >> 4];
      out += upper[c & 0xf];
    }
  }
  return out;
}

SigV4Path sigv4_path(const std::vector<std::string>& segments) {
  SigV4Path path;
  for (const std::string& segment : segments) {
    const std::string once = sigv4_uri_encode(segment);
    path.wire += "/" + once;
    path.canonical += "/" + sigv4_uri_encode(once);
  }
  if (segments.empty()) path.wire = path.canonical = "/";
  return path;
}

SigV4Signature sigv4_sign(const SigV4Request& request, const SigV4Scope& scope, const SigV4Key& key) {
  auto headers = request.headers;
  // Signer and server must list the headers in the same order. Names must already be lowercase, as
  // nothing here changes them.
  std::sort(headers.begin(), headers.end());
  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [name, value] : headers) {
    canonical_headers += name + ":" + value + "\n";
    signed_headers += (signed_headers.empty() ? "" : ";") + name;
  }
  SigV4Signature s;
  // Every header line ends in a newline, so the extra one leaves the blank line that separates the
  // headers from the list of signed names.
  s.canonical_request = request.method + "\n" + request.canonical_uri + "\n" + request.canonical_query + "\n" +
                        canonical_headers + "\n" + signed_headers + "\n" + sha256_hex(request.payload);
  // 20150830T123600Z gives 20150830, which goes into both the scope and the first key.
  const std::string date = scope.amz_date.substr(0, 8);
  const std::string credential_scope = date + "/" + scope.region + "/" + scope.service + "/aws4_request";
  s.string_to_sign =
      "AWS4-HMAC-SHA256\n" + scope.amz_date + "\n" + credential_scope + "\n" + sha256_hex(s.canonical_request);
  const Mac k_date = hmac("AWS4" + key.secret_key, date);
  const Mac k_region = hmac(as_text(k_date), scope.region);
  const Mac k_service = hmac(as_text(k_region), scope.service);
  const Mac k_signing = hmac(as_text(k_service), "aws4_request");
  s.signing_key_hex = to_hex(k_signing.data(), k_signing.size());
  const Mac signature = hmac(as_text(k_signing), s.string_to_sign);
  s.signature = to_hex(signature.data(), signature.size());
  s.authorization = "AWS4-HMAC-SHA256 Credential=" + key.access_key + "/" + credential_scope +
                    ", SignedHeaders=" + signed_headers + ", Signature=" + s.signature;
  return s;
}

}  // namespace nuvix_providers
