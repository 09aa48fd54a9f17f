// A fake service written in Python, started by a test on 127.0.0.1: it
// prints its port, logs each request as a JSON line and stops when its
// standard input closes.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include <testkit/testkit.hpp>

#include "nuvix_ai/records.hpp"

namespace nuvix_test {

using nuvix_ai::Json;

// The fake service: started once for the suite, stopped by closing its stdin.
class FakeServer {
public:
  explicit FakeServer(const std::string& script_name = "fake_provider.py")
      : log_((dir_.path() / "requests.jsonl").string()),
        server_(testkit::source_file("libs/nuvix/tests/servers/" + script_name), {log_}) {}
  int port() const { return server_.port(); }
  std::string base(const std::string& scenario) const {
    return server_.base() + "/" + scenario;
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
  testkit::ScriptServer server_;
};


}  // namespace nuvix_test
