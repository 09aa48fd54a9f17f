// Running git with both pipes drained and a time limit.
#include "base/git_output.hpp"

#include "base/process.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Runs git inside a folder as a child process and returns its standard output as text. The
// argument and environment lists are built first, then the child is spawned with both outputs
// piped, the pipes are drained until they close or time runs out, and the child is reaped before
// its bytes are decoded. A missing git, a failed spawn, a timeout and a non-zero exit all give
// none.
extern char** environ;

namespace tolvane {
namespace {

// Closes the ends still open on whichever return path is taken; -1 marks an end with nothing to
// close.
struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<std::string> git_output(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                      std::chrono::milliseconds limit) {
  // From the absolute entries of PATH only: the query runs inside the
  // folder it asks about, and a relative entry (".", "bin") would run a
  // program that folder provides.
  const auto git = find_program("git");
  if (!git) return std::nullopt;
  // Repository settings can name programs git would run for a query (a
  // file-system monitor, hooks, a pager); these switch them off.
  std::vector<std::string> words{*git, "--no-pager", "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of words, which must not change until the spawn is done.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_words;
  // An inherited setting is dropped so that the one appended below is the only one; 20 is the
  // length of the name with its equals sign.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "GIT_TERMINAL_PROMPT=", 20) != 0) env_words.emplace_back(*e);
  env_words.emplace_back("GIT_TERMINAL_PROMPT=0");
  std::vector<char*> envp;
  for (auto& w : env_words) envp.push_back(w.data());
  envp.push_back(nullptr);

  Pipe out, err;
  if (::pipe2(out.fds, O_CLOEXEC) != 0 || ::pipe2(err.fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies at 1 and 2 survive the exec, while the original pipe descriptors close through
  // O_CLOEXEC.
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // The child starts with nothing blocked and default signal handling, whatever the calling thread
  // had set.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return std::nullopt;
  ::close(out.fds[1]);
  ::close(err.fds[1]);
  // End of file arrives only once the parent's write ends are closed too; -1 keeps the destructor
  // from closing them again.
  out.fds[1] = err.fds[1] = -1;

  std::string bytes;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool out_open = true, err_open = true, timed_out = false;
  char buffer[65536];
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A remainder under one millisecond truncates to 0 and counts as expired.
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // poll ignores negative descriptors, so a finished pipe drops out of the wait.
    pollfd fds[2] = {{out_open ? out.fds[0] : -1, POLLIN, 0}, {err_open ? err.fds[0] : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      timed_out = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // Standard error is read and discarded, since a full pipe would block git before it
      // finished.
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        if (i == 0) bytes.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (i == 0 ? out_open : err_open) = false;
      }
    }
  }
  // The kill comes before waitpid, which would otherwise wait for a child that may still be
  // running.
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::string text = ::base::utf8_lossy(bytes);
  // Only the end is trimmed: leading blanks and inner line breaks stay.
  const std::string_view trimmed = ::base::trim_white_space(text);
  // Blank output from a successful run gives an empty string, distinct from the none of a failure.
  if (trimmed.empty()) return std::string{};
  // The trimmed view starts after the leading blanks, so its offset is added back: two blanks,
  // "ab" and a line break keep 2 + 2 = 4 bytes.
  text.resize(static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
  return text;
}

}  // namespace tolvane
