// Starting child programs. Every child gets default signal dispositions
// and an empty signal mask, whatever the program itself ignores or blocks
// (tolvane ignores SIGHUP when it cannot leave the launching terminal's
// session, and that must not leak into the user's programs).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

struct ProcessOutput {
  int exit_code = -1;  // -1 when the child ended by a signal
  std::string out;     // standard output, when captured
};

struct ProcessError {
  std::string message;  // e.g. "No such file or directory"
};

enum class Capture { Inherit, StandardOutput };

// Runs argv[0] (searched on PATH) with the given arguments and waits for it.
// With Capture::StandardOutput the child's standard output is collected and
// its standard input is /dev/null; otherwise the streams are inherited.
[[nodiscard]] std::expected<ProcessOutput, ProcessError> run_program(
    const std::vector<std::string>& argv, Capture capture);

// The program as found in the absolute entries of PATH (a relative entry
// such as "." would run what the current folder provides); none when no
// entry holds an executable file of that name.
std::optional<std::string> find_program(std::string_view name);

// How a child ended.
struct ExitStatus {
  enum class How { Exited, Signalled };
  How how = How::Exited;
  int value = 0;  // the exit code, or the signal's number
};

struct PipedChildRequest {
  std::vector<std::string> argv;     // argv[0] is the program's path
  std::filesystem::path folder;      // the child's working folder
  std::vector<std::string> env;      // the whole environment, "NAME=value"
  bool input_pipe = false;           // else standard input is /dev/null
};

// A child whose standard output and error are pipes, leader of a process
// group of its own, so that it and everything it starts in the background
// can be ended at once. The destructor ends the whole group and reaps the
// child when the owner did not.
class PipedChild {
public:
  PipedChild(PipedChild&& other) noexcept;
  PipedChild& operator=(PipedChild&&) = delete;
  PipedChild(const PipedChild&) = delete;
  ~PipedChild();

  pid_t pid() const { return pid_; }

  // The parent's ends, non-blocking and close-on-exec; each may be taken
  // once (-1 afterwards, and -1 for the input without `input_pipe`). The
  // taker closes it.
  int take_input();
  int take_output();
  int take_error();

  // Waits until the child has ended or `deadline` has passed, without
  // reaping it (the group id stays the child's while it is unreaped);
  // none at the deadline. An error of the wait itself comes back as the
  // error text.
  [[nodiscard]] std::expected<std::optional<ExitStatus>, ProcessError> wait_until(
      std::chrono::steady_clock::time_point deadline);

  // SIGKILL to every process of the group that is still there.
  void kill_group();

  // Waits for the child and reaps it; the status when the wait worked.
  std::optional<ExitStatus> reap();

private:
  friend std::expected<PipedChild, ProcessError> spawn_piped_child(const PipedChildRequest& request);
  PipedChild() = default;

  pid_t pid_ = -1;
  int pidfd_ = -1;  // -1 when the kernel offers none; the wait then polls
  int input_ = -1, output_ = -1, error_ = -1;
  bool reaped_ = false;
};

// Starts the child; the error text is the system's (a missing program or
// working folder, no resources).
[[nodiscard]] std::expected<PipedChild, ProcessError> spawn_piped_child(const PipedChildRequest& request);

}  // namespace tolvane
