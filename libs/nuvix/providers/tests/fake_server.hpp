// A fake service written in Python, started by a test on 127.0.0.1: it
// prints its port, logs each request as a JSON line and stops when its
// standard input closes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <testkit/script_server.hpp>

#include "nuvix_ai/records.hpp"

namespace nuvix_test {

using nuvix_ai::Json;

// The fake service: started once for the suite, stopped by closing its stdin.
class FakeServer {
public:
  explicit FakeServer(const std::string& script_name = "fake_provider.py") : script_(script_path(script_name)) {}
  int port() const { return script_.port(); }
  std::string base(const std::string& scenario) const {
    return "http://127.0.0.1:" + std::to_string(port()) + "/" + scenario;
  }
  // Every request the server logged, in order.
  std::vector<Json> all_requests() const {
    std::vector<Json> out;
    for (const std::string& line : script_.log_lines()) out.push_back(Json::parse(line));
    return out;
  }
  // Requests the server saw whose path starts with /<scenario>/.
  std::vector<Json> requests(const std::string& scenario) const {
    std::vector<Json> out;
    for (Json& r : all_requests())
      if (r["path"].get<std::string>().rfind("/" + scenario + "/", 0) == 0) out.push_back(std::move(r));
    return out;
  }

private:
  static std::filesystem::path script_path(const std::string& script_name) {
    return testkit::source_file("libs/nuvix/tests/servers/" + script_name);
  }

  testkit::ScriptServer script_;
};

}  // namespace nuvix_test
