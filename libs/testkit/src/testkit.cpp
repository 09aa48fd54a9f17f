// Test helpers: temporary folders, environment guards, child processes.
#include "testkit/testkit.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

// Gives tests their surroundings: folders that vanish, environment variables that are put back,
// child processes with captured output, fixture paths, and counts of processes and threads read
// from /proc. TempDir and EnvGuard undo their work in their destructors, so scope decides how long
// a change lasts. EnvGuard alters this process's environment, which run() then copies for each
// child, adding changes that the child alone sees. A missing fixture ends the program, while
// missing shared data is reported to the caller.
extern char** environ;

namespace testkit {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tolvane-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so the string must be writable and is
  // read only afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only files or folders behind; open them up first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The rights are added before the iterator moves on, because that move is what enters a
    // folder; a locked one couldn't be listed. Errors go to ec, since a destructor must not throw.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add |
                                     std::filesystem::perm_options::nofollow, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

namespace {

// An unset or empty variable falls back to a sibling of the source tree: a root of /work/tree
// gives /work/shared.
std::filesystem::path shared_root() {
  if (const char* dir = std::getenv("TOLVANE_SHARED"); dir != nullptr && *dir != '\0') return dir;
  // Test cases are listed before CTest hands over its environment, so the
  // checkout's own place is recorded when the kit is built.
  return std::filesystem::path(TOLVANE_SOURCE_ROOT).parent_path() / "shared";
}

}  // namespace

std::optional<std::filesystem::path> shared_data(const std::filesystem::path& subfolder) {
  std::filesystem::path dir = subfolder.empty() ? shared_root() : shared_root() / subfolder;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

// Builds the path the same way as shared_data(), so the message names the folder that was looked
// for.
std::string shared_data_missing(const std::filesystem::path& subfolder) {
  std::filesystem::path dir = subfolder.empty() ? shared_root() : shared_root() / subfolder;
  return "standards' test data is absent: these tests need " + dir.lexically_normal().string() +
         " (set TOLVANE_SHARED to the folder that holds it)";
}

EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is saved before the change. An unset variable leaves old_ empty, so the
  // destructor unsets it again, while one set to "" is restored as "".
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) setenv(name_.c_str(), value->c_str(), 1);
  else unsetenv(name_.c_str());
}

EnvGuard::~EnvGuard() {
  if (old_) setenv(name_.c_str(), old_->c_str(), 1);
  else unsetenv(name_.c_str());
}

// Runs argv[0], found on PATH, and blocks until it ends, so argv must not be empty. A change of
// "NAME=value" sets a variable for the child; a bare "NAME" removes it.
RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env_changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Splits at the first '=', so "A=b=c" becomes A with the value "b=c".
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& change : env_changes) {
    auto eq = change.find('=');
    if (eq == std::string::npos) env.erase(change);
    else env[change.substr(0, eq)] = change.substr(eq + 1);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // envp and args point into these strings, so neither vector of strings may change before the
  // spawn.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // A child that reads its input gets end of file at once instead of waiting on the terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write ends must go, or the reads below would never reach end of file and the loop
  // would not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  RunResult result;
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    result.err = "spawn failed";
    return result;
  }
  // Both pipes are watched together: a child blocked on a full stderr pipe would never finish the
  // stdout that a one-by-one reader waits for.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  char buf[4096];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A closed pipe with no data left may report POLLHUP alone; the read then returns 0 and
      // retires it. poll skips entries whose fd is negative.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status, so exit_code keeps its initial value.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace testkit

namespace testkit {

std::filesystem::path source_file(const std::filesystem::path& relative) {
  const char* root = std::getenv("TOLVANE_TEST_SOURCE_DIR");
  // A named tree replaces the built-in one altogether: a file it lacks is not looked for in the
  // other.
  const std::filesystem::path tree = root && *root ? root : TOLVANE_SOURCE_ROOT;
  std::filesystem::path file = tree / relative;
  std::error_code error;
  if (std::filesystem::exists(file, error)) return file;
  // A test without its fixture would go on to read an empty log or talk to
  // no server and fail far from the cause, or crash; it stops here instead.
  std::fflush(stdout);
  std::fprintf(stderr,
               "testkit :: %s is not in the source tree at %s: run the test under ctest, or name the tree in "
               "TOLVANE_TEST_SOURCE_DIR\n",
               relative.c_str(), tree.c_str());
  std::exit(EXIT_FAILURE);
}

// Counts direct children only. Linux cuts process names to 15 characters, so a longer name never
// matches.
size_t children_named(pid_t parent, std::string_view name) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    // Entries that aren't processes have no stat file, and a process may end during the scan; both
    // are passed over.
    if (!std::getline(stat, text)) continue;
    // "pid (name) state parent ...": the name may hold spaces and brackets.
    const size_t open = text.find('('), close = text.rfind(')');
    // The outermost brackets bound the name: "42 (a) b) S 7" gives the name "a) b", then state S
    // and parent 7.
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t of = 0;
    rest >> state >> of;
    if (of == parent && std::string_view(text).substr(open + 1, close - open - 1) == name) ++n;
  }
  return n;
}

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread that ended after the listing has no readable comm and is left out.
    if (std::getline(comm, name)) names.push_back(std::move(name));
  }
  return names;
}

bool has_thread_named(std::string_view name) {
  const auto names = thread_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace testkit
