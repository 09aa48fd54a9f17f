// What the application sees of a vesk's pictures: the https address a
// vesk may load a picture from, its two readers (the vesk's own address
// and a redirect's location), and the fetch the host carries out for the
// runtime's loader threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// "https://" + host + path, always on port 443.
struct HttpsUrl {
  std::string host;  // lower case, passes valid_image_host, never a port
  std::string path;  // starts with "/", keeps its query, never a fragment
  friend bool operator==(const HttpsUrl&, const HttpsUrl&) = default;
};

// An absolute "https://" address as a vesk names it; nothing unless it is
// a plain address on the default port with an ordinary host name.
std::optional<HttpsUrl> parse_https_url(std::string_view text);
// A redirect's location against the address being fetched: an absolute
// https address (any host), "//host/…", or a path relative to `current`.
// Other schemes give nothing. Dot segments stay as written.
std::optional<HttpsUrl> resolve_image_location(const HttpsUrl& current, std::string_view location);

// Lower-case labels of a–z, 0–9 and "-", at least two, the last all
// letters and at least two long; 1 to 253 bytes.
bool valid_image_host(std::string_view host);
// The path (with its query) as fetched: a leading "/", non-ASCII bytes
// escaped, anything that would change the address's meaning refused.
std::optional<std::string> normalize_url_path(std::string_view path);

inline constexpr uint64_t IMAGE_BYTES_LIMIT = 8388608;  // 8 MiB per picture file or download

// The host's picture download, called on a loader thread: the whole body
// of at most `max_bytes`, or one plain sentence saying what went wrong.
// The host follows redirects itself (resolve_image_location, same host
// and https only) and gives up by `deadline`.
class ImageFetcher {
 public:
  virtual ~ImageFetcher() = default;
  virtual std::expected<std::vector<uint8_t>, std::string> fetch_image(const HttpsUrl& url, uint64_t max_bytes,
                                                                        std::chrono::steady_clock::time_point deadline);
};

}  // namespace vesk
