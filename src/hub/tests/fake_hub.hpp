// A small HTTP/1.1 server on 127.0.0.1 for the hub tests: each connection
// is served on its own thread by a handler that sees the request and gives
// the reply; every request is recorded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::hub::testing {

// Serves scripted HTTP replies on a loopback port and keeps a copy of each request it parses. The
// constructor opens the socket and starts the accept thread, which gives each connection a worker
// that reads one request, records it, asks the handler for a reply, sends it and closes. Handlers
// run on those workers, perhaps several at once, so state they share needs its own guarding. One
// mutex covers the worker list and the recorded requests.
struct SeenRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct ScriptedReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Slept after the handler returns and before the first byte goes out, so a client's timeout can
  // run out on a request that is already recorded.
  std::chrono::milliseconds delay{0};
  // Sent as Content-Length in place of the real size: 100 with a 10-byte body closes the
  // connection 90 bytes short.
  std::optional<std::size_t> claimed_length;  // a length the body falls short of
};

class FakeHub {
public:
  using Handler = std::function<ScriptedReply(const SeenRequest&)>;

  explicit FakeHub(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The zeroed port lets the kernel pick a free one, so servers can run side by side;
    // getsockname then reads back which it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because accept_loop uses the socket set up above.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~FakeHub() {
    // Shutting down the listening socket makes a blocked accept fail, which ends accept_loop so
    // that its thread can be joined.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : workers_) t.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

private:
  void accept_loop() {
    while (!stopping_) {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, client] { serve(client); });
    }
  }

  static std::string lower(std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  }

  void serve(int client) {
    std::string data;
    char buffer[65536];
    while (true) {
      // The head may arrive in several pieces, so the search is repeated after each read until the
      // blank line is there.
      std::size_t head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        SeenRequest request;
        std::string head = data.substr(0, head_end);
        std::size_t line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        request.method = first.substr(0, first.find(' '));
        // The text between the first and last space: in "GET /a HTTP/1.1" these are at 3 and 6,
        // which gives the two characters from 4, "/a".
        request.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
        std::size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
        while (at < head.size()) {
          std::size_t end = head.find("\r\n", at);
          if (end == std::string::npos) end = head.size();
          std::string line = head.substr(at, end - at);
          auto colon = line.find(':');
          if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            // A header sent twice keeps its last value.
            request.headers[lower(line.substr(0, colon))] = value;
          }
          at = end + 2;
        }
        // Without a Content-Length the body is taken as empty.
        std::size_t length = 0;
        if (auto it = request.headers.find("content-length"); it != request.headers.end())
          length = std::stoul(it->second);
        // Part of the body may have come with the head, so only the rest is read; the 4 is the
        // blank line's length. If the client stops early, the body is whatever arrived.
        while (data.size() < head_end + 4 + length) {
          ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          data.append(buffer, static_cast<std::size_t>(n));
        }
        request.body = data.substr(head_end + 4, length);
        {
          // Recorded before the handler runs, and the lock is dropped first, so a slow handler
          // holds up no other worker and may itself call seen().
          std::lock_guard lock(mutex_);
          seen_.push_back(request);
        }
        ScriptedReply reply = handler_(request);
        if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
        if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
        for (auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
        out += "Content-Length: " + std::to_string(reply.claimed_length.value_or(reply.body.size())) + "\r\nConnection: close\r\n\r\n";
        out += reply.body;
        std::size_t sent = 0;
        while (sent < out.size()) {
          // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client
          // that has hung up into an error return instead of a SIGPIPE that would end the test
          // process.
          ssize_t n = ::send(client, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        break;
      }
      ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(client);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<SeenRequest> seen_;
};

}  // namespace tolvane::hub::testing
