// A child program on a pseudo-terminal, seen from the parent: its output
// arrives in chunks from a reader thread through a bounded queue, input and
// resizes go to the master, and a waiter thread reaps the child. Dropping
// the session releases the writer, hangs the terminal up and lets the
// threads finish on their own, so nothing lingers after a tab is closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pty {

enum class ErrorReason : std::uint8_t {
  Open,    // the pseudo-terminal pair could not be opened
  Spawn,   // the child could not be started
  Thread,  // a reader or waiter thread could not be started
  Io,      // a write, resize or query failed
};

struct Error {
  ErrorReason reason = ErrorReason::Io;
  std::string message;  // lower-case, names what failed: "cannot open a pseudo-terminal: ..."
};

struct WindowSize {
  std::uint16_t rows = 30;
  std::uint16_t cols = 100;
  std::uint16_t pixel_width = 0;
  std::uint16_t pixel_height = 0;
};

struct Command {
  std::string program;  // searched on PATH when it holds no "/"
  std::vector<std::string> args;
  // Set on top of the inherited environment, in order.
  std::vector<std::pair<std::string, std::string>> env;
  // The child's working folder; none keeps the parent's.
  std::optional<std::string> cwd;
};

// The output queue holds at most this many bytes before the reader waits:
// a program that floods its terminal (yes, cat /dev/urandom) is slowed to
// the pace of whoever drains the queue instead of growing memory. Room for
// more than a slow frame's worth of a flood, so the reader does not stall
// while the window draws.
inline constexpr std::size_t kDefaultOutputCapacity = 16u << 20;

// Input held for a program that does not read it, before more is dropped.
inline constexpr std::size_t kPendingInputLimit = 1u << 20;

// The largest chunk: the reader gathers what the terminal has ready, read
// after read, up to this size, so a flood costs one queue push and one wake
// per chunk rather than per few kilobytes the terminal hands out at a time.
inline constexpr std::size_t kReadSize = 64u << 10;

struct Options {
  WindowSize size;
  std::size_t output_capacity = kDefaultOutputCapacity;
  // Called by the reader thread after each chunk it queues; must be
  // thread-safe and cheap (a repaint request).
  std::function<void()> on_output;
};

class Session {
 public:
  // Opens a pair, starts the command on the slave side as the leader of a
  // new session with the terminal as its controlling terminal, default
  // signal handling and an empty signal mask, then starts the reader and
  // waiter threads. Fails with the reason and the system's text; nothing is
  // left running on failure.
  [[nodiscard]] static std::expected<std::unique_ptr<Session>, Error> spawn(const Command& command,
                                                                            const Options& options);

  // Writes a line end and the terminal's end-of-file character, hangs the
  // terminal up and returns at once; the threads end and the child is
  // reaped without the caller waiting.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::uint32_t pid() const;

  // Writes the bytes without waiting: what the terminal does not take at
  // once is held and written by the reader thread as the program reads.
  // Fails when the terminal is closed, and drops the bytes when the
  // program has left kPendingInputLimit bytes unread. Thread-safe.
  [[nodiscard]] std::expected<void, Error> write(std::string_view bytes);

  // Input written but not yet taken by the terminal.
  std::size_t pending_input_bytes() const;

  // Sets the terminal's size; the program gets SIGWINCH.
  [[nodiscard]] std::expected<void, Error> resize(WindowSize size);

  // The terminal's foreground process group, when it can be named.
  std::optional<std::int32_t> foreground_leader() const;

  // The next chunk of output, without waiting; none when the queue is
  // empty for now.
  std::optional<std::string> try_receive();

  // True once the reader has stopped (the program and everything on the
  // terminal closed it) and every chunk it queued has been taken.
  bool ended() const;

  // Why the reader stopped, when a read failed rather than reached the end
  // of the output (a hung-up terminal reads as an I/O error on Linux).
  std::optional<std::string> read_error() const;

  // Bytes waiting in the queue now.
  std::size_t queued_bytes() const;

  // True once the waiter has reaped the child.
  bool reaped() const;

  struct Shared;

 private:
  Session() = default;
  std::shared_ptr<Shared> shared_;
  std::uint32_t pid_ = 0;
};

}  // namespace pty
