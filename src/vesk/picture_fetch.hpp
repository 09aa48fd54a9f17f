// Pictures a vesk shows from the web: https only, redirects followed only
// within the same host (at most three), 10 seconds for the whole fetch,
// 8 MiB at most, and never to this computer or the local network: the
// address a name resolves to is checked before any connection is made.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <base/public_address.hpp>
#include <vesk/images.hpp>

namespace tolvane {

inline constexpr uint64_t picture_bytes_cap = 8388608;
inline constexpr auto picture_deadline = std::chrono::seconds(10);

// One GET as the fetch sees it.
struct PictureResponse {
  long status = 0;
  std::optional<std::string> location;
  std::vector<uint8_t> body;  // status 200 only
};
// Sends one GET for "https://{host}{path}" within `time_left`, reading at
// most `cap` bytes of a 200's body; the failure's own text otherwise (a
// body over the cap: "larger than {} bytes").
using PictureTransport = std::function<std::expected<PictureResponse, std::string>(
    const vesk::HttpsUrl& url, std::chrono::steady_clock::duration time_left, uint64_t cap)>;

// The fetch loop over a transport.
[[nodiscard]] std::expected<std::vector<uint8_t>, std::string> fetch_vesk_picture(
    const PictureTransport& transport, const vesk::HttpsUrl& url, uint64_t cap,
    std::chrono::steady_clock::time_point deadline);

// Whether an address may be reached for a picture.
using base::is_public_address;

struct CurlPictureOptions {
  std::string user_agent = "tolvane/" TOLVANE_VERSION;
  // Tests only: a CA file for the test server, its port in place of 443,
  // and loopback let through.
  std::optional<std::string> ca_file;
  std::optional<uint16_t> port;
  bool allow_loopback = false;
};
// The transport over libcurl.
PictureTransport curl_picture_transport(CurlPictureOptions options = {});

}  // namespace tolvane
