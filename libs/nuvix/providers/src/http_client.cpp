// libcurl multi interface on one named worker thread. The worker owns every
// easy handle; consumers talk to it through a small command list and read
// their events from their exchange's bounded queue.
#include "nuvix_providers/http_client.hpp"

#include <base/loopback.hpp>
#include <curl/curl.h>
#include <pthread.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace nuvix_providers {

// Body chunks waiting for the consumer. curl hands over at most 16 KiB at a
// time, so one exchange holds at most about 1 MiB before its transfer is
// paused until the consumer catches up.
constexpr std::size_t chunk_capacity = 64;

// One request and its reply, shared by the HttpCall and the worker. The events arrive as a head,
// then chunks, then one HttpEnd; a transfer that fails before any body data gives the HttpEnd
// alone.
struct HttpExchange {
  HttpRequest request;
  std::function<void()> waker;

  // Shared between the worker (writer of events) and the consumer (reader):
  // the queue is the channel between them.
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<HttpEvent> events;
  std::size_t chunks = 0;
  bool paused = false;
  bool head_sent = false;
  bool cancelled = false;

  // Worker-only state.
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char error_text[CURL_ERROR_SIZE] = {};
  std::vector<std::pair<std::string, std::string>> response_headers;

  // The waker is copied under the lock, because ~HttpCall may clear it at any time, and called
  // after the lock is released, because it may call try_next(), which takes the same mutex.
  void push(HttpEvent event) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex);
      if (std::holds_alternative<HttpChunk>(event)) ++chunks;
      events.push_back(std::move(event));
      wake = waker;
    }
    ready.notify_all();
    if (wake) wake();
  }
};

namespace {

// Gives 0 for a code that does not fit 16 bits.
std::uint16_t status_of(CURL* easy) {
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  return static_cast<std::uint16_t>(code < 0 || code > 65535 ? 0 : code);
}

// Keeps the header lines of the last response: an interim "100 Continue"
// or a proxy's answer starts the list afresh at its status line.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<HttpExchange*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    ex->response_headers.clear();
    return n;
  }
  const auto colon = line.find(':');
  // Lines without a colon, such as the blank line that closes the headers, and headers past the
  // limit are skipped. The full size is still returned, since curl treats any other count as a
  // failure.
  if (colon == std::string_view::npos || ex->response_headers.size() >= max_response_headers) return n;
  std::string name(line.substr(0, colon));
  // Names are stored in lower case, so lookups need not care how the server spelled them.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' || value.back() == '\n'))
    value.remove_suffix(1);
  ex->response_headers.emplace_back(std::move(name), std::string(value));
  return n;
}

HttpHead head_of(HttpExchange& ex) { return HttpHead{status_of(ex.easy), ex.response_headers}; }

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<HttpExchange*>(user);
  const std::size_t n = size * count;
  bool send_head = false;
  {
    std::lock_guard lock(ex->mutex);
    if (ex->cancelled) return 0;  // abort the transfer
    // curl keeps the refused data and delivers it again once the transfer is resumed, so nothing
    // is lost. The check comes before head_sent is touched, which leaves the state unchanged for
    // the repeat.
    if (ex->chunks >= chunk_capacity) {
      ex->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    send_head = !ex->head_sent;
    ex->head_sent = true;
  }
  // Pushed after the lock is released, since push() takes it again.
  if (send_head) ex->push(head_of(*ex));
  if (n > 0) ex->push(HttpChunk{std::string(data, n)});
  return n;
}

}  // namespace

struct HttpDriver::Impl {
  CURLM* multi = nullptr;
  std::jthread worker;

  ~Impl() {
    // Commands left over hold exchanges nobody will run.
    for (auto& [op, ex] : commands)
      if (op == Op::Add) ex->push(HttpEnd{"client shut down"});
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  enum class Op { Add, Resume, Cancel };
  // Commands from consumers to the worker. Each live exchange contributes at
  // most one add, one cancel and one pending resume, so the list stays as
  // small as the number of calls in flight.
  std::mutex command_mutex;
  std::vector<std::pair<Op, std::shared_ptr<HttpExchange>>> commands;

  std::map<CURL*, std::shared_ptr<HttpExchange>> active;  // worker only

  // Called from consumer threads. They never touch the easy handles; curl_multi_wakeup may be
  // called from any thread and cuts the worker's poll short.
  void command(Op op, std::shared_ptr<HttpExchange> ex) {
    {
      std::lock_guard lock(command_mutex);
      commands.emplace_back(op, std::move(ex));
    }
    curl_multi_wakeup(multi);
  }

  // Runs on the worker. A failure is reported as an HttpEnd event, so the consumer needs no second
  // error path.
  void add(const std::shared_ptr<HttpExchange>& ex) {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
      ex->push(HttpEnd{"could not create a transfer"});
      return;
    }
    ex->easy = easy;
    const HttpRequest& r = ex->request;
    curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // a redirect must not carry a key elsewhere
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // curl keeps this pointer without copying the body. The same holds for the header list and the
    // error buffer, so the exchange must outlive the transfer; its share in `active` sees to that.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(r.total_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, ex->error_text);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, ex.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, ex.get());
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    for (std::string h : r.headers) {
      // curl drops a header whose value is empty unless it is written "Name;".
      while (!h.empty() && h.back() == ' ') h.pop_back();
      // For example "x-key:  " is trimmed to "x-key:" and sent as "x-key;", which curl turns into
      // a header with an empty value.
      if (!h.empty() && h.back() == ':') h.back() = ';';
      ex->headers = curl_slist_append(ex->headers, h.c_str());
    }
    // A name with no value removes the header curl would add by itself, so a large body is sent
    // without first waiting for "100 Continue".
    ex->headers = curl_slist_append(ex->headers, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, ex->headers);
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
      release(*ex);
      ex->push(HttpEnd{"could not start a transfer"});
      return;
    }
    active.emplace(easy, ex);
  }

  // Worker only. The handle leaves the multi set before it is cleaned up, and the header list is
  // freed after the handle that used it. Clearing both pointers makes a second call harmless and
  // tells a late Resume or Cancel that the transfer is gone.
  void release(HttpExchange& ex) {
    if (ex.easy != nullptr) {
      curl_multi_remove_handle(multi, ex.easy);
      curl_easy_cleanup(ex.easy);
      ex.easy = nullptr;
    }
    curl_slist_free_all(ex.headers);
    ex.headers = nullptr;
  }

  void finish(CURL* easy, CURLcode result) {
    const auto it = active.find(easy);
    if (it == active.end()) return;
    // Keeps the exchange alive once its map entry is erased.
    std::shared_ptr<HttpExchange> ex = it->second;
    active.erase(it);
    bool send_head = false;
    {
      std::lock_guard lock(ex->mutex);
      // A reply with an empty body never reached on_body, so its head is sent here. After a
      // failure no head is added, and the consumer sees only the error.
      send_head = result == CURLE_OK && !ex->head_sent;
      ex->head_sent = true;
    }
    // Has to happen before release(), because the status is read from the easy handle.
    if (send_head) ex->push(head_of(*ex));
    std::optional<std::string> error;
    if (result != CURLE_OK)
      error = ex->error_text[0] != '\0' ? std::string(ex->error_text) : std::string(curl_easy_strerror(result));
    release(*ex);
    ex->push(HttpEnd{std::move(error)});
  }

  void run(std::stop_token stop) {
    pthread_setname_np(pthread_self(), "nuvix:http");
    while (!stop.stop_requested()) {
      std::vector<std::pair<Op, std::shared_ptr<HttpExchange>>> todo;
      {
        std::lock_guard lock(command_mutex);
        // The commands are swapped out and handled without the lock: add() can push an event whose
        // waker drops a call, and that queues a Cancel under this same mutex.
        todo.swap(commands);
      }
      for (auto& [op, ex] : todo) {
        if (op == Op::Add) {
          add(ex);
        } else if (op == Op::Resume) {
          if (ex->easy != nullptr) curl_easy_pause(ex->easy, CURLPAUSE_CONT);
        } else if (active.erase(ex->easy) > 0) {
          release(*ex);
        }
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      // Sleeps until there is socket activity, a curl timer or a wakeup, for at most one second.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // Calls still running at shutdown get an end event, or a consumer blocked in next() would wait
    // forever.
    for (auto& [easy, ex] : active) {
      release(*ex);
      ex->push(HttpEnd{"client shut down"});
    }
    active.clear();
  }
};

HttpDriver::HttpDriver(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::shared_ptr<HttpDriver>, nuvix_ai::AiError> HttpDriver::create() {
  // A function-local static runs the global setup once, even with several threads in create(); its
  // result then holds for every later call.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return std::unexpected(nuvix_ai::AiError::transport(curl_easy_strerror(global)));
  auto impl = std::make_shared<Impl>();
  impl->multi = curl_multi_init();
  if (impl->multi == nullptr) return std::unexpected(nuvix_ai::AiError::transport("could not create the transfer set"));
  try {
    // The worker holds its own share, so the driver may even be dropped on
    // the worker thread itself (from a waker or callback).
    impl->worker = std::jthread([impl](std::stop_token stop) { impl->run(stop); });
  } catch (const std::system_error& e) {
    return std::unexpected(nuvix_ai::AiError::transport(std::string("could not start the http worker: ") + e.what()));
  }
  return std::shared_ptr<HttpDriver>(new HttpDriver(std::move(impl)));
}

HttpDriver::~HttpDriver() {
  impl_->worker.request_stop();
  // Without the wakeup the worker would notice the stop request only after its poll ends.
  curl_multi_wakeup(impl_->multi);
  // A thread cannot join itself. When detached, the worker's own share of Impl keeps the state
  // alive until run() returns.
  if (impl_->worker.get_id() == std::this_thread::get_id()) impl_->worker.detach();
  else if (impl_->worker.joinable()) impl_->worker.join();
}

// Only queues the request and returns at once; failures arrive as events. The call holds a share
// of the driver, so the worker lives at least as long as its calls.
std::unique_ptr<HttpCall> HttpDriver::start(HttpRequest request, std::function<void()> waker) {
  auto ex = std::make_shared<HttpExchange>();
  ex->request = std::move(request);
  ex->waker = std::move(waker);
  impl_->command(Impl::Op::Add, ex);
  return std::make_unique<HttpCall>(shared_from_this(), std::move(ex));
}

void HttpDriver::resume(const std::shared_ptr<HttpExchange>& ex) { impl_->command(Impl::Op::Resume, ex); }
void HttpDriver::cancel(const std::shared_ptr<HttpExchange>& ex) { impl_->command(Impl::Op::Cancel, ex); }

HttpCall::HttpCall(std::shared_ptr<HttpDriver> driver, std::shared_ptr<HttpExchange> exchange)
    : driver_(std::move(driver)), exchange_(std::move(exchange)) {}

HttpCall::~HttpCall() {
  bool finished = false;
  {
    std::lock_guard lock(exchange_->mutex);
    exchange_->cancelled = true;
    // A push() already under way may have copied the waker and can still call it after this
    // destructor, so a waker must not rely on the call's owner being alive.
    exchange_->waker = nullptr;
    // An HttpEnd still in the queue means the worker is done with the exchange. If it was already
    // taken, the queue is empty and a Cancel goes out that does nothing.
    finished = !exchange_->events.empty() && std::holds_alternative<HttpEnd>(exchange_->events.back());
  }
  if (!finished) driver_->cancel(exchange_);
}

namespace {

// The caller holds the exchange's mutex and has checked that an event is there.
HttpEvent pop(HttpExchange& ex, bool& resume) {
  HttpEvent event = std::move(ex.events.front());
  ex.events.pop_front();
  if (std::holds_alternative<HttpChunk>(event)) --ex.chunks;
  // A transfer paused at 64 chunks resumes only when 32 are left, so it does not switch back and
  // forth with each chunk read.
  if (ex.paused && ex.chunks <= chunk_capacity / 2) {
    ex.paused = false;
    resume = true;
  }
  return event;
}

}  // namespace

// Blocks until an event is there. HttpEnd is the last one, so a further call after it would never
// return.
HttpEvent HttpCall::next() {
  bool resume = false;
  HttpEvent event;
  {
    std::unique_lock lock(exchange_->mutex);
    exchange_->ready.wait(lock, [&] { return !exchange_->events.empty(); });
    event = pop(*exchange_, resume);
  }
  // Sent after the exchange's lock is released, so the two mutexes are never held together here.
  if (resume) driver_->resume(exchange_);
  return event;
}

std::optional<HttpEvent> HttpCall::try_next() {
  bool resume = false;
  std::optional<HttpEvent> event;
  {
    std::lock_guard lock(exchange_->mutex);
    if (exchange_->events.empty()) return std::nullopt;
    event = pop(*exchange_, resume);
  }
  if (resume) driver_->resume(exchange_);
  return event;
}

// Uses curl's own URL parser, so the host judged here is read the same way as by the transfer. A
// URL that does not parse, or one without a scheme, gives false.
bool url_may_carry_secret(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  bool ok = false;
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    ok = base::secret_may_travel(scheme, host);
  }
  // Both pointers start as null and curl_free accepts null, so this is right after a partial
  // failure as well.
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  return ok;
}

}  // namespace nuvix_providers
