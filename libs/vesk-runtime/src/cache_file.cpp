// Reading and writing sealed compiled-module files (see cache_file.hpp).
#include "cache_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "crypto.hpp"

#include <base/atomic_file.hpp>

namespace vesk::detail {

std::vector<uint8_t> seal_module(std::span<const uint8_t> key, std::string_view hex_digest, std::span<const uint8_t> body) {
  std::vector<uint8_t> out(body.begin(), body.end());
  Digest seal = hmac_sha256(key, hex_digest, body);
  out.insert(out.end(), seal.begin(), seal.end());
  return out;
}

CacheFileRead read_cache_file(const std::filesystem::path& path, std::span<const uint8_t> key, std::string_view hex_digest) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {CacheFileRead::Missing{}};
    return {CacheFileRead::OpenFailed{std::strerror(errno)}};
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {CacheFileRead::Unusable{}};
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return {CacheFileRead::NotOurs{}};
  // Read straight into the buffer, sized by the status and grown should
  // the file have grown since, a part at a time: each part goes through the
  // seal's digest while it is still in cache. The last 32 bytes read so far
  // are held back, since they may be the stored seal.
  constexpr size_t part = 256 * 1024;
  std::vector<uint8_t> bytes(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1);
  Hmac mac(key);
  mac.update(hex_digest);
  size_t used = 0;
  size_t sealed = 0;  // bytes given to the digest
  while (true) {
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    ssize_t n = ::read(fd, bytes.data() + used, std::min(part, bytes.size() - used));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {CacheFileRead::Unusable{}};
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (used > sealed + seal_size) {
      mac.update(std::span<const uint8_t>(bytes.data() + sealed, used - seal_size - sealed));
      sealed = used - seal_size;
    }
  }
  bytes.resize(used);
  if (bytes.size() < seal_size) return {CacheFileRead::Short{}};
  std::span<const uint8_t> body(bytes.data(), bytes.size() - seal_size);
  std::span<const uint8_t> stored(bytes.data() + body.size(), seal_size);
  Digest expected = mac.finish();
  if (!equal_in_constant_time(expected, stored)) return {CacheFileRead::BadSeal{}};
  bytes.resize(body.size());
  return {CacheFileRead::Body{std::move(bytes)}};
}

std::optional<std::string> write_cache_file(const std::filesystem::path& final_path, std::span<const uint8_t> bytes) {
  auto written = base::write_file_atomically(final_path, std::as_bytes(bytes));
  if (written) return std::nullopt;
  return std::string(std::strerror(written.error().system_error));
}

}  // namespace vesk::detail
