// Stand-in servers as Python scripts: start, port, log, stop; and the test
// certificates an https one serves with.
#include "testkit/script_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

// Runs a Python script as a child process for a test, and makes the certificates a TLS server
// needs. The constructor wires two pipes to the child, passes it a log path and waits for one line
// on its output, the port. The input pipe then stays open as the sign to keep running; stop()
// closes it, and kills a script that doesn't end in time. The certificates come from openssl
// commands sent through run().
extern char** environ;

namespace testkit {

ScriptServer::ScriptServer(const std::filesystem::path& script, const std::string& log_name,
                           const std::vector<std::string>& args)
    : log_(dir_.path() / log_name) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's ends out of the child: if it inherited in[1], its own input
  // would never reach end of file. The dup2 copies on 0 and 1 lose the flag and survive.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The script sees the log path as sys.argv[1] and the extra arguments from sys.argv[2] on.
  std::vector<std::string> words{"python3", script.string(), log_.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With out[1] still open here, the read loop below would never see end of file from a script
  // that died early.
  close(in[0]);
  close(out[1]);
  if (spawned != 0) {
    close(in[1]);
    close(out[0]);
    return;
  }
  pid_ = pid;
  stdin_ = in[1];
  std::string line;
  char c = 0;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  // Only the first line is read, so a script must send later output to its log; writing to stdout
  // now meets a broken pipe.
  close(out[0]);
  // "40321" gives 40321; a script that ended without printing leaves an empty line, which gives 0.
  port_ = std::atoi(line.c_str());
}

ScriptServer::~ScriptServer() { stop(); }

std::vector<std::string> ScriptServer::log_lines() const {
  std::vector<std::string> lines;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  return lines;
}

// Safe to repeat: both members go back to -1, so the destructor finds nothing to do after an
// explicit stop.
void ScriptServer::stop() {
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
  if (pid_ <= 0) return;
  // 50 rounds of 20 ms give the script about a second to end by itself.
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  // Reaps the killed child, which would otherwise stay a zombie and keep its process id.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::expected<TestCertificates, std::string> make_test_certificates(const std::filesystem::path& folder) {
  TestCertificates files{folder / "authority.pem", folder / "server.pem", folder / "server.key"};
  const std::string authority_key = (folder / "authority.key").string(), request = (folder / "server.csr").string();
  const std::string extensions = (folder / "server.ext").string();
  // The extensions go in at signing, through -extfile; clients match the host they dialled against
  // subjectAltName.
  write_file(extensions,
             "subjectAltName = DNS:localhost, IP:127.0.0.1\nbasicConstraints = critical, CA:FALSE\n"
             "keyUsage = critical, digitalSignature\nextendedKeyUsage = serverAuth\n");
  // Elliptic-curve keys: made in milliseconds, where RSA keys take long
  // under a sanitizer-loaded machine.
  const std::vector<std::vector<std::string>> steps{
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       authority_key, "-out", files.authority.string(), "-days", "2", "-subj", "/CN=tolvane test authority", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       files.key.string(), "-out", request, "-subj", "/CN=localhost"},
      {"openssl", "x509", "-req", "-in", request, "-CA", files.authority.string(), "-CAkey", authority_key,
       "-CAcreateserial", "-out", files.certificate.string(), "-days", "2", "-extfile", extensions},
  };
  // The order matters: the last step signs the second's request with the first's key.
  for (const auto& step : steps) {
    const RunResult result = run(step);
    if (result.exit_code != 0) return std::unexpected("openssl " + step[1] + " failed: " + result.err);
  }
  return files;
}

}  // namespace testkit
