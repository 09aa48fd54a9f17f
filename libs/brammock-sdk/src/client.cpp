// The agent-platform client: its shared state, one HTTP exchange over
// libcurl, the token refresh and the request sequence every call follows.
#include "brammock_sdk/client.hpp"

#include "brammock_sdk/log.hpp"

#include <base/utf8.hpp>
#include <strict_json/strict_json.hpp>

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace brammock_sdk {

// Sends REST calls with a bearer token and renews the token pair after a 401. Copies of a Client
// share one State, in which only the tokens change after from_config, so only they have locks.
// send passes each request to exchange, which runs it through libcurl and returns whatever status
// came back. On a 401, refresh posts the refresh token, has read_auth_response check the answer
// and stores both new tokens; send then reads the access token again and repeats the request once.
struct Client::State {
  std::string base_url;
  std::chrono::seconds timeout;
  // One lock per token; a request holds one only while it copies the
  // token out, a refresh while it writes it.
  mutable std::mutex access_mutex;
  std::optional<std::string> access_token;
  mutable std::mutex refresh_mutex;
  std::optional<std::string> refresh_token;
};

namespace {

using Clock = std::chrono::steady_clock;

// libcurl's global set-up has to come before the first handle; call_once makes threads that arrive
// together wait until it is done.
void curl_start() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The standard reason phrase of the statuses a refresh meets.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "<unknown status code>";
  }
}

// A header value may not hold a control byte: it would end the header and
// start another.
bool header_safe(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass for a control byte
    // without this cast.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

struct Exchange {
  Method method = Method::Get;
  std::string url;
  std::optional<std::string> token;
  std::optional<std::string> body;
};

struct Reply {
  long status = 0;
  std::string body;
};

// libcurl may deliver one body in several pieces, so each is appended. Returning anything but the
// full byte count would make it abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One request under the smaller of the client's time-out and what is left
// before the deadline.
std::expected<Reply, Error> exchange(const Exchange& request, std::chrono::seconds timeout, Deadline deadline) {
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  bool deadline_binds = false;
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    // The cast drops fractions, so 0.6 ms left counts as none.
    if (left <= std::chrono::milliseconds(0)) return std::unexpected(Error{Error::Reason::TimedOut, "timed out"});
    // With a 30 s time-out and 5 s left, the limit becomes 5 s and a time-out is reported as the
    // deadline's. A tie also goes to the deadline.
    if (left <= limit) {
      limit = left;
      deadline_binds = true;
    }
  }
  // Checked before the handle and header list exist, so this return has nothing to free.
  if (request.token && !header_safe(*request.token))
    return std::unexpected(Error{Error::Reason::Network, "the access token holds a control character"});

  curl_start();
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(Error{Error::Reason::Network, "could not start an HTTP request"});
  curl_slist* headers = nullptr;
  std::string authorization;
  if (request.token) {
    authorization = "authorization: Bearer " + *request.token;
    headers = curl_slist_append(headers, authorization.c_str());
  }
  if (request.body) headers = curl_slist_append(headers, "content-type: application/json");
  // libcurl would otherwise announce it and wait for a go-ahead on bodies.
  headers = curl_slist_append(headers, "Expect:");

  Reply reply;
  // Starts zeroed, so an empty text after a failure means libcurl gave no detail and the general
  // text for the code is used.
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for time-outs, which is unfit for a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Zero would mean no limit to libcurl, so a configured time-out of 0 becomes 1 ms.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, limit.count())));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  switch (request.method) {
    case Method::Get: break;
    case Method::Post:
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      // The size is given so that libcurl does not look for a terminating zero. It does not copy
      // the bytes either: the request must stay alive until the transfer ends.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body ? request.body->size() : 0));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body ? request.body->data() : "");
      break;
    case Method::Delete: curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
  }
  const CURLcode code = curl_easy_perform(curl);
  // The status belongs to the handle and must be read before clean-up; the header list is freed
  // only now because the transfer used it.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // A time-out set by the client's own limit falls through to the Network error below.
  if (code == CURLE_OPERATION_TIMEDOUT && deadline_binds)
    return std::unexpected(Error{Error::Reason::TimedOut, "timed out"});
  if (code != CURLE_OK)
    return std::unexpected(Error{Error::Reason::Network, error_text[0] ? error_text : curl_easy_strerror(code)});
  return reply;
}

// The refresh answer: both tokens, the life time and the user are required.
std::optional<std::pair<std::string, std::string>> read_auth_response(std::string_view body, std::string& why) {
  auto value = strict_json::read(body, {.refuse_duplicate_keys = true});
  if (!value) {
    // The reader quotes what it last read, which here may be a token.
    why = fmt::format("not JSON (line {}, column {})", value.error().line, value.error().column);
    return std::nullopt;
  }
  if (!value->is_object()) {
    why = "expected an object";
    return std::nullopt;
  }
  // The pointer leads into the parsed value and is good only while that lives; the return at the
  // end copies both texts.
  auto text = [&](const char* key) -> const std::string* {
    auto it = value->find(key);
    if (it == value->end()) {
      why = fmt::format("missing field `{}`", key);
      return nullptr;
    }
    if (!it->is_string()) {
      why = fmt::format("`{}` is not text", key);
      return nullptr;
    }
    return &it->get_ref<const std::string&>();
  };
  const std::string* access = text("accessToken");
  if (!access) return std::nullopt;
  const std::string* refresh = text("refreshToken");
  if (!refresh) return std::nullopt;
  // This field may be absent, but a present one that is not text, null included, refuses the whole
  // answer.
  if (auto type = value->find("tokenType"); type != value->end() && !type->is_string()) {
    why = "`tokenType` is not text";
    return std::nullopt;
  }
  auto expires = value->find("expiresIn");
  // The number is checked but not kept: nothing here renews a token ahead of time.
  if (expires == value->end() || !expires->is_number_unsigned()) {
    why = expires == value->end() ? "missing field `expiresIn`" : "`expiresIn` is not a whole number";
    return std::nullopt;
  }
  auto user = value->find("user");
  if (user == value->end() || !user->is_object()) {
    why = user == value->end() ? "missing field `user`" : "`user` is not a record";
    return std::nullopt;
  }
  return std::pair{*access, *refresh};
}

}  // namespace

std::string Error::display() const {
  switch (reason) {
    case Reason::Http: return fmt::format("HTTP error {}: {}", status, message);
    case Reason::Authentication: return "Authentication error: " + message;
    case Reason::Network: return "Network error: " + message;
    case Reason::Serialization: return "Serialization error: " + message;
    case Reason::InvalidConfig: return "Invalid configuration: " + message;
    case Reason::TimedOut: return "timed out";
  }
  return message;
}

std::expected<Client, Error> Client::from_config(ClientConfig config) {
  while (!config.base_url.empty() && config.base_url.back() == '/') config.base_url.pop_back();
  // Tested after the trimming, so an address of "/" or "//" is refused as well.
  if (config.base_url.empty())
    return std::unexpected(Error{Error::Reason::InvalidConfig, "base_url must not be empty"});
  auto state = std::make_shared<State>();
  state->base_url = std::move(config.base_url);
  state->timeout = config.timeout;
  state->access_token = std::move(config.access_token);
  state->refresh_token = std::move(config.refresh_token);
  return Client(std::move(state), std::move(config.grpc_url));
}

// Read without a lock, since from_config sets it before the state is shared. The reference lasts
// as long as some Client holds that state.
const std::string& Client::base_url() const { return state_->base_url; }
std::chrono::seconds Client::timeout() const { return state_->timeout; }

std::optional<std::string> Client::access_token() const {
  std::lock_guard lock(state_->access_mutex);
  // The copy is made while the lock is held; a reference would let the caller read the text while
  // a refresh replaces it.
  return state_->access_token;
}

bool Client::refresh(Deadline deadline) const {
  std::optional<std::string> spent;
  {
    std::lock_guard lock(state_->refresh_mutex);
    spent = state_->refresh_token;
  }
  if (!spent) return false;
  log_line(LogLevel::Debug, "Attempting token refresh");
  // With the replace handler, ill-formed UTF-8 in the token becomes U+FFFD; the default handler
  // would throw.
  std::string body =
      nlohmann::json{{"refreshToken", *spent}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // No bearer token goes along: the refresh token in the body is what identifies the caller.
  auto reply = exchange({Method::Post, state_->base_url + "/api/auth/refresh", std::nullopt, std::move(body)},
                        state_->timeout, deadline);
  if (!reply) {
    log_line(LogLevel::Warn, fmt::format("Token refresh network error: {}", reply.error().message));
    return false;
  }
  if (reply->status < 200 || reply->status > 299) {
    log_line(LogLevel::Warn,
             fmt::format("Token refresh failed with status: {} {}", reply->status, reason_phrase(reply->status)));
    return false;
  }
  std::string why;
  auto pair = read_auth_response(reply->body, why);
  if (!pair) {
    log_line(LogLevel::Warn, fmt::format("Failed to parse refresh response: {}", why));
    return false;
  }
  {
    // Nothing is stored until the whole answer has passed, so a failed refresh leaves both old
    // tokens in place. The two locks are taken in turn, never nested, so they cannot deadlock
    // against each other.
    std::lock_guard lock(state_->access_mutex);
    state_->access_token = std::move(pair->first);
  }
  {
    std::lock_guard lock(state_->refresh_mutex);
    state_->refresh_token = std::move(pair->second);
  }
  log_line(LogLevel::Debug, "Token refresh succeeded");
  return true;
}

std::expected<Answer, Error> Client::send(Method method, std::string_view path,
                                          const std::optional<std::string>& json_body, Deadline deadline) const {
  const std::string url = state_->base_url + std::string(path);
  auto reply = exchange({method, url, access_token(), json_body}, state_->timeout, deadline);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // One deadline covers all three requests. Without it each has its own time-out, so at 30 s a
  // call may take about 90 s. If the refresh fails, the first 401 stands and is reported below.
  if (reply->status == 401 && refresh(deadline)) {
    // The token is fetched anew, as the copy sent before is the one just refused. A second 401 is
    // not retried.
    reply = exchange({method, url, access_token(), json_body}, state_->timeout, deadline);
    if (!reply) return std::unexpected(std::move(reply.error()));
  }
  if (reply->status >= 200 && reply->status <= 299) return Answer{reply->status, std::move(reply->body)};
  // The body may hold any bytes; the repair makes the error's message valid UTF-8.
  std::string text = base::utf8_lossy(reply->body);
  if (reply->status == 401 || reply->status == 403)
    return std::unexpected(Error{Error::Reason::Authentication, std::move(text)});
  return std::unexpected(Error{Error::Reason::Http, std::move(text), static_cast<std::uint16_t>(reply->status)});
}

}  // namespace brammock_sdk
