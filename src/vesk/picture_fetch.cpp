// The picture fetch loop and its libcurl transport.
#include "vesk/picture_fetch.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <cstring>

#include <fmt/format.h>

namespace tolvane {
namespace {

// Fetches one picture over https by repeating single GETs until a 200, a failure or the fourth
// redirect. fetch_vesk_picture holds the redirect rules and the overall deadline; the libcurl
// transport sends one request and doesn't follow redirects itself, so each hop comes back to be
// checked. During that request, callbacks collect the body and location in a Transfer, and a
// SocketGate helps decide whether a resolved address may be connected to. Both live on the stack
// of the call, which blocks until the transfer ends.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Refuses an empty text, control bytes other than tab, and bytes above 0x7e, so a location that
// passes can be quoted in an error message as it is.
bool visible_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return !text.empty();
}

struct Transfer {
  std::vector<uint8_t> body;
  uint64_t cap = 0;
  bool over = false;
  std::optional<std::string> location;
};

// The cap is tested before the bytes are added, so the body never grows past it: with a cap of 100
// and 90 held, a chunk of 10 fits and one of 11 ends the transfer. Returning less than was offered
// is how libcurl is told to stop.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (transfer->body.size() + n > transfer->cap) {
    transfer->over = true;
    return 0;  // ends the transfer
  }
  transfer->body.insert(transfer->body.end(), data, data + n);
  return n;
}

// libcurl hands over one header line at a time, not null-terminated, hence the length test before
// the comparison. A repeated location header replaces the earlier one.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  constexpr std::string_view name = "location:";
  if (line.size() > name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
    line.remove_prefix(name.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
    transfer->location = std::string(line);
  }
  return n;
}

struct SocketGate {
  bool allow_loopback = false;
};

// Runs after the name is resolved and before connecting, so the decision is about the real
// address, not the host name. The loopback exception covers IPv4 only.
curl_socket_t open_checked(void* user, curlsocktype purpose, curl_sockaddr* address) {
  const auto* gate = static_cast<SocketGate*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  bool allowed = is_public_address(&address->addr, address->addrlen);
  if (!allowed && gate->allow_loopback && address->family == AF_INET)
    allowed = base::is_loopback_address(&address->addr, address->addrlen);
  if (!allowed) return CURL_SOCKET_BAD;
  // Close-on-exec keeps the socket from being inherited by programs this process starts.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

std::expected<std::vector<uint8_t>, std::string> fetch_vesk_picture(const PictureTransport& transport,
                                                                    const vesk::HttpsUrl& url, uint64_t cap,
                                                                    std::chrono::steady_clock::time_point deadline) {
  vesk::HttpsUrl current = url;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    const auto now = std::chrono::steady_clock::now();
    // All hops share one deadline: if the first GET uses 3 of 10 seconds, the next is given the
    // remaining 7.
    if (now >= deadline) return std::unexpected(std::string("timed out"));
    auto response = transport(current, deadline - now, cap);
    if (!response) return std::unexpected(response.error());
    if (is_redirect(response->status)) {
      if (!response->location || !visible_ascii(*response->location))
        return std::unexpected(std::string("a redirect without a location"));
      auto next = vesk::resolve_image_location(current, *response->location);
      if (!next) return std::unexpected(fmt::format("a redirect to {}, which isn't https", *response->location));
      // The host must stay the same through every hop, which is why only the path is carried over
      // below.
      if (next->host != current.host) return std::unexpected(fmt::format("a redirect off {} to {}", current.host, next->host));
      current.path = next->path;
      // The fourth response may not redirect again, so at most three redirects are followed.
      if (attempt == 4) return std::unexpected(std::string("too many redirects"));
      continue;
    }
    if (response->status != 200) return std::unexpected(fmt::format("HTTP {}", response->status));
    return std::move(response->body);
  }
  return std::unexpected(std::string("too many redirects"));
}

PictureTransport curl_picture_transport(CurlPictureOptions options) {
  // A function-local static, so the global setup runs once even when several threads get here
  // together.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return [options = std::move(options)](const vesk::HttpsUrl& url, std::chrono::steady_clock::duration time_left,
                                        uint64_t cap) -> std::expected<PictureResponse, std::string> {
    if (!initialised) return std::unexpected(std::string("the network library didn't start"));
    CURL* curl = curl_easy_init();
    if (!curl) return std::unexpected(std::string("the network library didn't start"));
    Transfer transfer;
    transfer.cap = cap;
    SocketGate gate{options.allow_loopback};
    const std::string address = "https://" + url.host + url.path;
    curl_slist* headers = curl_slist_append(nullptr, "accept: image/png,image/jpeg,image/gif,image/webp,image/bmp");
    // libcurl reads a timeout of 0 as no limit, so a remainder under a millisecond is raised to 1.
    const auto ms = std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(time_left).count()));
    curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, ms);
    // Keeps libcurl from using signals for timeouts, which isn't safe in a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_checked);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &gate);
    if (options.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file->c_str());
    if (options.port) curl_easy_setopt(curl, CURLOPT_PORT, static_cast<long>(*options.port));
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // libcurl doesn't copy the header list, so it is freed only after the request has run.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // Tested before the result code, because stopping in on_body makes libcurl report a plain
    // write error.
    if (transfer.over) return std::unexpected(fmt::format("larger than {} bytes", cap));
    // A socket refused by open_checked and an ordinary failed connection look the same here, so
    // the text names both.
    if (code == CURLE_COULDNT_CONNECT && status == 0)
      return std::unexpected(std::string("that address is on this computer or its local network, or out of reach"));
    if (code != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(code)));
    PictureResponse response;
    response.status = status;
    response.location = std::move(transfer.location);
    if (status == 200) response.body = std::move(transfer.body);
    return response;
  };
}

}  // namespace tolvane
