// Child processes through posix_spawn with clean signal state.
#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <cerrno>
#include <cstdlib>
#include <cstring>

// Starts child programs through posix_spawn and collects how they end. run_program does it in one
// call: it spawns, drains standard output when asked, reaps and returns. spawn_piped_child instead
// hands back a PipedChild that owns the pid, the process descriptor if there is one, and the
// parent's pipe ends. Its owner takes the ends, learns the status from wait_until, may call
// kill_group while the child is unreaped, and calls reap last. Once reaped_ is set, kill_group,
// reap and the destructor leave the pid alone, since the system may give that number to another
// process.
extern char** environ;

namespace tolvane {
namespace {

std::string errno_text(int code) { return std::strerror(code); }

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Spawn attributes every child shares: default dispositions for every
// signal and an empty mask, plus any `extra_flags`.
struct Attributes {
  posix_spawnattr_t attr;
  explicit Attributes(short extra_flags) {
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // The default set and the mask stored above take effect through these flags; without them the
    // child would inherit the caller's ignored signals and blocked mask.
    posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra_flags));
  }
  ~Attributes() { posix_spawnattr_destroy(&attr); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

// The result borrows the strings' buffers, so `words` must outlive it and stay unchanged until the
// spawn returns.
std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& word : words) out.push_back(word.data());
  out.push_back(nullptr);
  return out;
}

ExitStatus status_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return {ExitStatus::How::Exited, info.si_status};
  return {ExitStatus::How::Signalled, info.si_status};
}

}  // namespace

std::expected<ProcessOutput, ProcessError> run_program(const std::vector<std::string>& argv,
                                                       Capture capture) {
  if (argv.empty()) return std::unexpected(ProcessError{"no program given"});
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  Attributes attributes(0);
  FileActions file_actions;
  Fd read_end, write_end;
  if (capture == Capture::StandardOutput) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(ProcessError{errno_text(errno)});
    read_end.fd = fds[0];
    write_end.fd = fds[1];
    posix_spawn_file_actions_adddup2(&file_actions.actions, write_end.fd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&file_actions.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &file_actions.actions, &attributes.attr, args.data(), environ);
  if (rc != 0) return std::unexpected(ProcessError{errno_text(rc)});
  // While the parent keeps its own copy of the write end open, the read below cannot reach end of
  // file. The -1 stops the destructor from closing the number again.
  if (write_end.fd >= 0) {
    close(write_end.fd);
    write_end.fd = -1;
  }

  ProcessOutput output;
  // Draining comes before waitpid, since a child that fills the pipe blocks in write and would not
  // exit. End of file also waits for background processes that inherited the write end.
  if (read_end.fd >= 0) {
    char buffer[4096];
    for (;;) {
      ssize_t n = read(read_end.fd, buffer, sizeof buffer);
      if (n > 0) output.out.append(buffer, static_cast<size_t>(n));
      else if (n < 0 && errno == EINTR) continue;
      else break;
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(ProcessError{errno_text(errno)});
  }
  if (WIFEXITED(status)) output.exit_code = WEXITSTATUS(status);
  return output;
}

std::optional<std::string> find_program(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    // With PATH "bin::/usr/bin" and the name "git", the entries "bin" and "" are skipped for
    // lacking a leading slash, then "/usr/bin/git" is tried.
    if (entry.starts_with('/')) {
      std::string candidate = std::string(entry) + "/" + std::string(name);
      struct stat info {};
      // The regular-file test is needed because access with X_OK also succeeds on a searchable
      // directory.
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// The source is left with pid -1 and reaped_ true, so its destructor has nothing to kill, reap or
// close.
PipedChild::PipedChild(PipedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      input_(std::exchange(other.input_, -1)),
      output_(std::exchange(other.output_, -1)),
      error_(std::exchange(other.error_, -1)),
      reaped_(std::exchange(other.reaped_, true)) {}

PipedChild::~PipedChild() {
  if (pid_ > 0 && !reaped_) {
    // The kill comes first because reap blocks until the child ends, and kill_group does nothing
    // once reaped_ is set.
    kill_group();
    (void)reap();
  }
  for (int fd : {pidfd_, input_, output_, error_})
    if (fd >= 0) ::close(fd);
}

int PipedChild::take_input() { return std::exchange(input_, -1); }
int PipedChild::take_output() { return std::exchange(output_, -1); }
int PipedChild::take_error() { return std::exchange(error_, -1); }

std::expected<std::optional<ExitStatus>, ProcessError> PipedChild::wait_until(
    std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  while (true) {
    siginfo_t info{};
    // WNOWAIT leaves the ended child unreaped, so its number stays reserved for kill_group and
    // reap can still fetch the status. Under WNOHANG a running child gives success with si_pid 0.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ProcessError{errno_text(errno)});
    }
    if (info.si_pid != 0) return status_of(info);
    const auto now = steady_clock::now();
    if (now >= deadline) return std::optional<ExitStatus>{};
    // Rounded up, so the last wait does not end just short of the deadline.
    const auto left = ceil<milliseconds>(deadline - now);
    if (pidfd_ >= 0) {
      pollfd ready{pidfd_, POLLIN, 0};
      // The cap keeps the count within int; a deadline further off is reached by going round the
      // loop again, as after an interrupted poll.
      const int timeout = static_cast<int>(std::min<milliseconds::rep>(left.count(), 60'000));
      if (::poll(&ready, 1, timeout) < 0 && errno != EINTR) return std::unexpected(ProcessError{errno_text(errno)});
    } else {
      // Without a process descriptor the child is asked again every 50 ms.
      timespec pause{0, static_cast<long>(std::min<milliseconds::rep>(left.count(), 50)) * 1'000'000L};
      // nanosleep writes the unslept rest back into `pause`, so an interruption resumes the sleep
      // instead of restarting it.
      while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
      }
    }
  }
}

void PipedChild::kill_group() {
  if (pid_ > 0 && !reaped_) ::kill(-pid_, SIGKILL);
}

std::optional<ExitStatus> PipedChild::reap() {
  if (pid_ <= 0 || reaped_) return std::nullopt;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno == EINTR) continue;
    reaped_ = true;
    return std::nullopt;
  }
  reaped_ = true;
  if (WIFEXITED(status)) return ExitStatus{ExitStatus::How::Exited, WEXITSTATUS(status)};
  return ExitStatus{ExitStatus::How::Signalled, WTERMSIG(status)};
}

std::expected<PipedChild, ProcessError> spawn_piped_child(const PipedChildRequest& request) {
  if (request.argv.empty()) return std::unexpected(ProcessError{"no program given"});
  // Close-on-exec, so a child another thread starts meanwhile never holds
  // one of these ends and keeps a reader waiting.
  Fd in[2], out[2], err[2];
  auto make_pipe = [](Fd (&ends)[2]) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    ends[0].fd = fds[0];
    ends[1].fd = fds[1];
    return true;
  };
  if ((request.input_pipe && !make_pipe(in)) || !make_pipe(out) || !make_pipe(err))
    return std::unexpected(ProcessError{errno_text(errno)});

  FileActions file_actions;
  if (request.input_pipe) posix_spawn_file_actions_adddup2(&file_actions.actions, in[0].fd, STDIN_FILENO);
  else posix_spawn_file_actions_addopen(&file_actions.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // dup2 leaves close-on-exec off on the copy, so the child keeps its standard streams while the
  // original pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&file_actions.actions, out[1].fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&file_actions.actions, err[1].fd, STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&file_actions.actions, request.folder.c_str());
  Attributes attributes(POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered like the child's pid, which is why kill_group can signal
  // -pid_. Programs the child starts inherit the group.
  posix_spawnattr_setpgroup(&attributes.attr, 0);

  std::vector<std::string> argv = request.argv;
  std::vector<std::string> env = request.env;
  auto args = pointers(argv);
  auto envp = pointers(env);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &file_actions.actions, &attributes.attr, args.data(), envp.data());
  if (rc != 0) return std::unexpected(ProcessError{errno_text(rc)});

  PipedChild child;
  child.pid_ = pid;
  child.reaped_ = false;
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  child.pidfd_ = pidfd >= 0 ? static_cast<int>(pidfd) : -1;
  auto parent_end = [](Fd& end) {
    // Releasing the end moves the duty to close it to PipedChild; the ends left in the Fd arrays
    // close on return.
    const int fd = end.release();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
  };
  if (request.input_pipe) child.input_ = parent_end(in[1]);
  child.output_ = parent_end(out[0]);
  child.error_ = parent_end(err[0]);
  return child;
}

}  // namespace tolvane
