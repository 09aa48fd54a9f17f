// Hashing with libs/base, sealing through OpenSSL 3.
#include "crypto.hpp"

#include <base/hex.hpp>

#include <base/sha256.hpp>

#include <openssl/rand.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cassert>

namespace vesk::detail {

Digest sha256(std::span<const uint8_t> bytes) { return ::base::sha256(bytes); }

std::string hex(std::span<const uint8_t> bytes) { return ::base::hex_lower(bytes); }

struct Hmac::State {
  EVP_MAC_CTX* ctx = nullptr;
  bool ok = false;
};

Hmac::Hmac(std::span<const uint8_t> key) : state_(std::make_unique<State>()) {
  // HMAC pads the key with zeros to the block size, so the empty key and
  // one zero byte are the same key; OpenSSL wants a key it can see.
  static const uint8_t zero = 0;
  const uint8_t* key_data = key.empty() ? &zero : key.data();
  size_t key_size = key.empty() ? 1 : key.size();
  // Fetched once: the fetch looks the algorithm up among the providers.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  state_->ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest_name, 0), OSSL_PARAM_construct_end()};
  state_->ok = state_->ctx && EVP_MAC_init(state_->ctx, key_data, key_size, params) == 1;
}

Hmac::~Hmac() { EVP_MAC_CTX_free(state_->ctx); }

void Hmac::update(std::span<const uint8_t> bytes) {
  state_->ok = state_->ok && EVP_MAC_update(state_->ctx, bytes.data(), bytes.size()) == 1;
}

void Hmac::update(std::string_view text) {
  update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Digest Hmac::finish() {
  Digest out{};
  size_t length = 0;
  bool ok = state_->ok && EVP_MAC_final(state_->ctx, out.data(), &length, out.size()) == 1;
  assert(ok && length == out.size());
  (void)ok;
  return out;
}

Digest hmac_sha256(std::span<const uint8_t> key, std::string_view first, std::span<const uint8_t> second) {
  Hmac mac(key);
  mac.update(first);
  mac.update(second);
  return mac.finish();
}

bool equal_in_constant_time(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool random_u64(uint64_t& out) { return RAND_bytes(reinterpret_cast<unsigned char*>(&out), sizeof out) == 1; }

void release_thread_crypto() { OPENSSL_thread_stop(); }

}  // namespace vesk::detail
