// A stand-in for the local AI bridge in tests: a Unix socket in a folder
// the test owns, one thread per connection, a scripted answer per request
// line, and the record of every line received.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvane::ai::testing {

using Json = nlohmann::json;

// Listens on a Unix socket, cuts what each connection sends into lines, records them and hands
// each one as JSON to the script, which answers through a Peer. An accepting thread starts one
// more thread per connection, and mutex_ guards the records they share. The script runs on those
// threads without the lock, so state of its own needs its own guard when connections overlap. The
// destructor ends and joins all the threads before the members go.
class FakeBridge {
public:
  // What the script sees of one connection.
  struct Peer {
    // Borrowed: serve closes it when the connection ends, so a Peer must not be used after that.
    int fd;
    void send_line(const std::string& line) const { send_raw(line + "\n"); }
    void send_raw(const std::string& bytes) const {
      std::size_t at = 0;
      while (at < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished
        // client into an error return instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
      }
    }
    // The request must hold an id, since a lookup on a const value cannot add one.
    void reply(const Json& request, const Json& result) const {
      send_line(Json{{"id", request["id"]}, {"ok", true}, {"result", result}}.dump());
    }
    // Shutdown wakes the recv in serve but keeps the descriptor number taken until serve closes
    // it.
    void close_now() const { ::shutdown(fd, SHUT_RDWR); }
  };
  // Answers one request line; returns false to stop reading this connection.
  using Script = std::function<bool(const Peer&, const Json& request)>;

  FakeBridge(std::filesystem::path path, Script script) : path_(std::move(path)), script_(std::move(script)) {
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    // A socket file left at the path would make bind fail.
    std::filesystem::remove(path_);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listen_fd_, 16) != 0)
      throw std::runtime_error("fake bridge: cannot listen on " + path_.string());
    // Started last, when the socket is already listening, so a client may connect as soon as the
    // constructor returns.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~FakeBridge() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Once the acceptor is joined, nothing adds to open_ or connections_ any more.
    acceptor_.join();
    close(listen_fd_);
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without the lock, because serve needs it to finish.
    for (auto& t : connections_) t.join();
    std::filesystem::remove(path_);
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // Waits up to `limit` for a received line that contains `text`.
  bool saw(const std::string& text, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& l : lines())
        if (l.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string buffer;
    char chunk[4096];
    bool go_on = true;
    while (go_on) {
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t end;
      // One read may hold several lines or part of one: from "a\nb" the line a is served and b
      // waits for more bytes.
      while (go_on && (end = buffer.find('\n')) != std::string::npos) {
        std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        {
          std::lock_guard lock(mutex_);
          // Recorded before the script runs, so saw can find a line whose answer is still under
          // way.
          lines_.push_back(line);
        }
        go_on = script_(Peer{fd}, Json::parse(line));
      }
    }
    ::shutdown(fd, SHUT_RDWR);
    std::lock_guard lock(mutex_);
    // Erased and closed under one lock, so the destructor cannot shut down a number that was
    // already closed and given out again.
    std::erase(open_, fd);
    close(fd);
  }

  std::filesystem::path path_;
  Script script_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
};

}  // namespace tolvane::ai::testing
