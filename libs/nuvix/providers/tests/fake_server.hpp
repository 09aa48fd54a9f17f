// A fake service written in Python, started by a test on 127.0.0.1: it
// prints its port, logs each request as a JSON line and stops when its
// standard input closes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <testkit/testkit.hpp>

#include "nuvix_ai/records.hpp"

namespace nuvix_test {

using nuvix_ai::Json;

// The fake service: started once for the suite, stopped by closing its stdin.
class FakeServer {
public:
  explicit FakeServer(const std::string& script_name = "fake_provider.py") {
    const char* root = std::getenv("TOLVANE_TEST_SOURCE_DIR");
    const std::string script = std::string(root ? root : ".") + "/libs/nuvix/tests/servers/" + script_name;
    log_ = (dir_.path() / "requests.jsonl").string();
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl("/usr/bin/python3", "python3", script.c_str(), log_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    port_ = std::atoi(line.c_str());
  }
  ~FakeServer() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      for (int i = 0; i < 50; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  std::string base(const std::string& scenario) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + scenario;
  }
  // Every request the server logged, in order.
  std::vector<Json> all_requests() const {
    std::vector<Json> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) out.push_back(Json::parse(line));
    return out;
  }
  // Requests the server saw whose path starts with /<scenario>/.
  std::vector<Json> requests(const std::string& scenario) const {
    std::vector<Json> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      Json r = Json::parse(line);
      if (r["path"].get<std::string>().rfind("/" + scenario + "/", 0) == 0) out.push_back(std::move(r));
    }
    return out;
  }

private:
  testkit::TempDir dir_;
  std::string log_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};


}  // namespace nuvix_test
