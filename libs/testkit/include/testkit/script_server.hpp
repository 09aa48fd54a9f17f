// A stand-in server written as a Python script, started by a test on
// 127.0.0.1: the script gets a log path (and any further arguments), prints
// its port as its first line of output and stops when its standard input
// closes. For https, a test certificate authority and a server certificate
// it signed, made by the openssl program.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <expected>
#include <string>
#include <vector>

#include "testkit/testkit.hpp"

namespace testkit {

class ScriptServer {
public:
  // Runs `python3 <script> <log path> <args…>`; the log goes to a fresh
  // temporary folder as `log_name`. port() is 0 when the script printed no
  // port.
  explicit ScriptServer(const std::filesystem::path& script, const std::string& log_name = "requests.jsonl",
                        const std::vector<std::string>& args = {});
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:{port}".
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& log_path() const { return log_; }
  // The log's lines, in the order the script wrote them.
  std::vector<std::string> log_lines() const;

  // Closes the script's standard input and waits up to a second for it to
  // end, then kills it. Safe to call twice.
  void stop();

private:
  TempDir dir_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// A certificate authority made for one test, and a certificate it signed
// for the server names "localhost" and 127.0.0.1 with its key, all PEM
// files in `folder`; the failure's text when openssl is missing or fails.
struct TestCertificates {
  std::filesystem::path authority, certificate, key;
};
std::expected<TestCertificates, std::string> make_test_certificates(const std::filesystem::path& folder);

}  // namespace testkit
