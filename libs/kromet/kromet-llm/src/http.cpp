// libcurl behind one function: a fresh easy handle per call, so calls on
// different threads share nothing.
#include "http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace kromet::http {
namespace {

// Filled by the two callbacks during one transfer and read by perform afterwards. It lives on
// perform's stack, so concurrent calls do not share it.
struct State {
  std::string body;
  std::uint64_t max_body = 0;
  bool head_done = false;
  bool too_long = false;
  long last_status = 0;
};

// libcurl passes one header line at a time without a terminating NUL, hence the view with an
// explicit length. Returning anything but the full size would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* st = static_cast<State*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    const auto sp = line.find(' ');
    // Takes the three characters after the first space: "HTTP/1.1 200 OK" gives 200.
    if (sp != std::string_view::npos) st->last_status = std::atol(std::string(line.substr(sp + 1, 3)).c_str());
  } else if ((line == "\r\n" || line == "\n") && st->last_status >= 200) {
    // A blank line ends a head, but one after an interim status such as 100 does not count, since
    // the final head is still to come.
    st->head_done = true;
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* st = static_cast<State*>(user);
  const std::size_t n = size * count;
  st->head_done = true;
  // Checked before appending, so the stored body never exceeds the limit: with a limit of 10 and 8
  // bytes held, a chunk of 4 is refused and 8 remain. A body of exactly 10 is accepted.
  if (st->body.size() + n > st->max_body) {
    st->too_long = true;
    return 0;  // ends the transfer with a write error
  }
  st->body.append(data, n);
  return n;
}

void global_init_once() {
  static std::once_flag once;
  // Threads making their first call together wait here until the one initialisation is done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::variant<Reply, Failure> perform(const Exchange& exchange) {
  global_init_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Failure{false, {"cannot start an http request", false, false}};
  State st;
  st.max_body = exchange.max_body_bytes;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, exchange.url.c_str());
  // Keeps libcurl from using signals for timeouts, which would not suit calls made from several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(exchange.limit.count()));
  // Set to the same limit so that libcurl's own default for connecting does not cut a longer limit
  // short.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(exchange.limit.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
  // The server is addressed as configured: no redirects to elsewhere.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  if (exchange.json_body) {
    headers.reset(curl_slist_append(headers.release(), "Content-Type: application/json"));
    // An empty Expect header stops libcurl from sending "Expect: 100-continue" and waiting for an
    // answer before larger bodies.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // Setting this makes the request a POST. libcurl does not copy the bytes, so the exchange must
    // stay alive until the transfer ends; the explicit size lets a body contain NUL bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, exchange.json_body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(exchange.json_body->size()));
  }
  const CURLcode rc = curl_easy_perform(h);
  // CURLE_OK means the transfer completed, whatever the HTTP status. A 404 or 500 comes back as a
  // Reply for the caller to judge.
  if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return Reply{status, std::move(st.body)};
  }
  TransportError error;
  error.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
  error.connect_failed = rc == CURLE_COULDNT_CONNECT;
  // libcurl sees an oversized body only as a write error, so its text is replaced by one that
  // names the limit.
  if (st.too_long) {
    error.text = "reply body longer than " + std::to_string(st.max_body) + " bytes";
  } else {
    error.text = error_text[0] != 0 ? std::string(error_text) : std::string(curl_easy_strerror(rc));
  }
  return Failure{st.head_done, std::move(error)};
}

}  // namespace kromet::http
