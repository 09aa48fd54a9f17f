// A private session bus with an unlocked keyring of its own, for the tests
// that keep tokens in the keychain. The keyring lives in a temporary home;
// the keyring daemon ends with the bus, which ends with this object.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tolvane::hub::testing {

class KeyringSession {
public:
  KeyringSession() {
    char pattern[] = "/tmp/tolvane-keyring-XXXXXX";
    if (!::mkdtemp(pattern)) return;
    home_ = pattern;
    std::filesystem::create_directories(home_ / "run");
    std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
    ::unsetenv("DISPLAY");
    // The keyring daemon forks away from its starter; as its adopter this
    // process can reap it when the bus has gone.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    int out[2];
    if (::pipe(out) != 0) return;
    bus_ = ::fork();
    if (bus_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string address;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(out[0]);
    if (address.empty()) return;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    int rc = std::system(
        "printf '%s' test-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1");
    ready_ = rc == 0;
  }

  ~KeyringSession() {
    if (bus_ > 0) {
      ::kill(bus_, SIGTERM);
      ::waitpid(bus_, nullptr, 0);
      // The keyring daemon leaves with its bus.
      for (int i = 0; i < 50 && ::waitpid(-1, nullptr, WNOHANG) >= 0; ++i) ::usleep(20000);
    }
    std::error_code ignored;
    if (!home_.empty()) std::filesystem::remove_all(home_, ignored);
  }

  bool ready() const { return ready_; }
  const std::filesystem::path& home() const { return home_; }

private:
  std::filesystem::path home_;
  pid_t bus_ = -1;
  bool ready_ = false;
};

}  // namespace tolvane::hub::testing

namespace tolvane::hub::testing {

// One keyring for the whole test binary: the keychain's connection to the
// bus is made once per process and kept.
inline KeyringSession& keyring() {
  static KeyringSession session;
  return session;
}

}  // namespace tolvane::hub::testing
