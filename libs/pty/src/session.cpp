// The pseudo-terminal session: opening the pair, starting the child on the
// slave side, the reader and waiter threads, and the orderly release that
// leaves no thread, descriptor or process behind.
#include "pty/session.hpp"

#include "spawn.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace pty {

struct Session::Shared {
  // The UI side's handles: the master for resizes and queries, and a
  // second descriptor on it for writing. Each has its own lock so a slow
  // write does not hold up a resize.
  std::mutex master_mutex;
  int master = -1;
  std::mutex writer_mutex;
  int writer = -1;
  // Input the program has not taken yet: writes never wait for a program
  // that does not read (a flood of status queries would otherwise stop the
  // window). The reader thread writes it out as the terminal takes it.
  std::string pending_input;

  // The reader's own descriptor on the master and the event that tells it
  // to stop; both belong to the reader thread once it runs.
  int reader_fd = -1;
  int stop_fd = -1;
  int wake_fd = -1;  // tells the reader that input is pending

  // The output queue between the reader (one producer) and the UI (one
  // consumer), bounded by bytes: see kDefaultOutputCapacity.
  std::mutex queue_mutex;
  std::condition_variable space;
  std::deque<std::string> queue;
  std::size_t queued = 0;
  std::size_t capacity = kDefaultOutputCapacity;
  bool reader_done = false;
  bool receiver_gone = false;
  std::optional<std::string> read_error;

  std::atomic<bool> reaped{false};
  std::function<void()> on_output;

  ~Shared() {
    for (int fd : {master, writer, reader_fd, stop_fd, wake_fd})
      if (fd >= 0) ::close(fd);
  }
};

namespace {

std::string errno_text(int error) { return std::strerror(error); }

// Linux allows 15 bytes for a thread's name: "pty:read:" and a number.
// Named by the starter, so the name is there once spawn returns.
void start_named(std::thread thread, const char* role, std::uint64_t number) {
  std::string name = std::string("pty:") + role + ":" + std::to_string(number % 100000);
  ::pthread_setname_np(thread.native_handle(), name.c_str());
  thread.detach();
}

std::atomic<std::uint64_t> next_thread_number{1};

// Pushes one chunk, waiting while the queue is full. False when the
// session is gone, so the reader should stop.
bool queue_chunk(Session::Shared& shared, std::string chunk) {
  std::unique_lock lock(shared.queue_mutex);
  shared.space.wait(lock, [&] { return shared.receiver_gone || shared.queued < shared.capacity; });
  if (shared.receiver_gone) return false;
  shared.queued += chunk.size();
  shared.queue.push_back(std::move(chunk));
  return true;
}

// Writes as much pending input as the terminal takes now; the writer's
// lock is held. False when a write failed (the input is then dropped).
bool flush_pending(Session::Shared& shared, int& error) {
  while (!shared.pending_input.empty()) {
    ssize_t n = ::write(shared.writer, shared.pending_input.data(), shared.pending_input.size());
    if (n > 0) {
      shared.pending_input.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    error = n < 0 ? errno : EIO;
    shared.pending_input.clear();
    return false;
  }
  return true;
}

void reader_main(std::shared_ptr<Session::Shared> shared) {
  std::string buffer(kReadSize, '\0');
  std::optional<std::string> error;
  for (;;) {
    bool input_waits;
    {
      std::lock_guard lock(shared->writer_mutex);
      input_waits = shared->writer >= 0 && !shared->pending_input.empty();
    }
    // The reader's descriptor shares the terminal with the writer's, so its
    // readiness for writing is the writer's.
    short events = POLLIN | (input_waits ? POLLOUT : 0);
    pollfd fds[3] = {{shared->reader_fd, events, 0}, {shared->stop_fd, POLLIN, 0}, {shared->wake_fd, POLLIN, 0}};
    int ready = ::poll(fds, 3, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[2].revents != 0) {
      std::uint64_t count;
      [[maybe_unused]] auto n = ::read(shared->wake_fd, &count, sizeof count);
    }
    if (fds[0].revents & POLLOUT) {
      std::lock_guard lock(shared->writer_mutex);
      int write_error = 0;
      if (shared->writer >= 0) flush_pending(*shared, write_error);
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    // A hung-up or closed slave reads as EIO on Linux; read to find out.
    // Reads go on while the terminal has more ready and the buffer has room;
    // what was gathered is queued before an end or error is acted on.
    std::size_t got = 0;
    bool ended = false;
    while (got < buffer.size()) {
      ssize_t n = ::read(shared->reader_fd, buffer.data() + got, buffer.size() - got);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n < 0) error = errno_text(errno);
      ended = true;
      break;
    }
    if (got > 0) {
      if (!queue_chunk(*shared, buffer.substr(0, got))) break;
      if (shared->on_output) shared->on_output();
    }
    if (ended) break;
  }
  {
    std::lock_guard lock(shared->queue_mutex);
    shared->reader_done = true;
    shared->read_error = std::move(error);
    // The reader's descriptor is one of the handles that keep the terminal
    // up; closing it here lets the hang-up happen without the UI.
    ::close(shared->reader_fd);
    shared->reader_fd = -1;
  }
  if (shared->on_output) shared->on_output();
}

void waiter_main(std::shared_ptr<Session::Shared> shared, pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  shared->reaped = true;
}

// Releasing the writer: a line end and the terminal's end-of-file
// character, so a shell waiting at its prompt reads the end of its input.
// Only written when the terminal takes them at once: a program that does
// not read its input must not hold up whoever drops the session.
void release_writer(int fd) {
  std::string bytes = "\n";
  termios settings{};
  if (::tcgetattr(fd, &settings) == 0 && settings.c_cc[VEOF] != _POSIX_VDISABLE)
    bytes.push_back(static_cast<char>(settings.c_cc[VEOF]));
  std::string_view rest = bytes;
  while (!rest.empty()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) break;
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::expected<std::unique_ptr<Session>, Error> Session::spawn(const Command& command,
                                                              const Options& options) {
  auto shared = std::make_shared<Shared>();
  shared->capacity = options.output_capacity == 0 ? kDefaultOutputCapacity : options.output_capacity;
  shared->on_output = options.on_output;

  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return std::unexpected(Error{ErrorReason::Open, "cannot open a pseudo-terminal: " + errno_text(errno)});
  shared->master = master;
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0)
    return std::unexpected(Error{ErrorReason::Open, "cannot unlock the pseudo-terminal: " + errno_text(errno)});
  char name[128];
  if (::ptsname_r(master, name, sizeof name) != 0)
    return std::unexpected(Error{ErrorReason::Open, "cannot name the pseudo-terminal: " + errno_text(errno)});

  winsize size{options.size.rows, options.size.cols, options.size.pixel_width, options.size.pixel_height};
  ::ioctl(master, TIOCSWINSZ, &size);

  shared->writer = ::fcntl(master, F_DUPFD_CLOEXEC, 3);
  shared->reader_fd = ::fcntl(master, F_DUPFD_CLOEXEC, 3);
  shared->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  shared->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared->writer < 0 || shared->reader_fd < 0 || shared->stop_fd < 0 || shared->wake_fd < 0)
    return std::unexpected(Error{ErrorReason::Open, "cannot duplicate the pseudo-terminal: " + errno_text(errno)});
  // Writes must never wait on the program (see pending_input); the flag is
  // the terminal's, shared by every descriptor on it, and the reader polls.
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

  auto child = spawn_on_slave(name, command);
  if (!child) return std::unexpected(child.error());
  pid_t pid = *child;

  std::uint64_t number = next_thread_number.fetch_add(1);
  // The waiter first: once it runs, the child is reaped whatever happens.
  try {
    start_named(std::thread(waiter_main, shared, pid), "wait", number);
  } catch (const std::system_error& e) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(Error{ErrorReason::Thread, std::string("cannot start the waiter thread: ") + e.what()});
  }
  try {
    start_named(std::thread(reader_main, shared), "read", number);
  } catch (const std::system_error& e) {
    // The waiter shares the state and keeps it alive, so the handles on
    // the master are closed here: the terminal hangs up, the child ends
    // and the waiter reaps it.
    for (int* fd : {&shared->master, &shared->writer, &shared->reader_fd}) {
      ::close(*fd);
      *fd = -1;
    }
    return std::unexpected(Error{ErrorReason::Thread, std::string("cannot start the reader thread: ") + e.what()});
  }

  std::unique_ptr<Session> session(new Session());
  session->shared_ = std::move(shared);
  session->pid_ = static_cast<std::uint32_t>(pid);
  return session;
}

Session::~Session() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->writer_mutex);
    shared_->pending_input.clear();
    if (shared_->writer >= 0) {
      release_writer(shared_->writer);
      ::close(shared_->writer);
      shared_->writer = -1;
    }
  }
  {
    std::lock_guard lock(shared_->master_mutex);
    if (shared_->master >= 0) ::close(shared_->master);
    shared_->master = -1;
  }
  {
    std::lock_guard lock(shared_->queue_mutex);
    shared_->receiver_gone = true;
    shared_->queue.clear();
    shared_->queued = 0;
  }
  shared_->space.notify_all();
  // Wakes a reader waiting for output that may never come (a silent
  // program); its descriptor is the last one on the master, and closing it
  // hangs the terminal up.
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(shared_->stop_fd, &one, sizeof one);
}

std::uint32_t Session::pid() const { return pid_; }

std::size_t Session::pending_input_bytes() const {
  std::lock_guard lock(shared_->writer_mutex);
  return shared_->pending_input.size();
}

std::expected<void, Error> Session::write(std::string_view bytes) {
  std::lock_guard lock(shared_->writer_mutex);
  if (shared_->writer < 0) return std::unexpected(Error{ErrorReason::Io, "the terminal is closed"});
  // A program that has not taken a mebibyte of input is not reading; what
  // comes on top is dropped instead of held without bound. One large
  // paste into a program that reads is still taken whole.
  if (shared_->pending_input.size() >= kPendingInputLimit)
    return std::unexpected(Error{ErrorReason::Io, "the program is not reading its input: dropped " +
                                                      std::to_string(bytes.size()) + " byte(s)"});
  shared_->pending_input.append(bytes);
  int error = 0;
  if (!flush_pending(*shared_, error)) return std::unexpected(Error{ErrorReason::Io, errno_text(error)});
  if (!shared_->pending_input.empty()) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(shared_->wake_fd, &one, sizeof one);
  }
  return {};
}

std::expected<void, Error> Session::resize(WindowSize size) {
  std::lock_guard lock(shared_->master_mutex);
  winsize ws{size.rows, size.cols, size.pixel_width, size.pixel_height};
  if (::ioctl(shared_->master, TIOCSWINSZ, &ws) != 0)
    return std::unexpected(Error{ErrorReason::Io, errno_text(errno)});
  return {};
}

std::optional<std::int32_t> Session::foreground_leader() const {
  std::lock_guard lock(shared_->master_mutex);
  pid_t group = ::tcgetpgrp(shared_->master);
  if (group <= 0) return std::nullopt;
  return static_cast<std::int32_t>(group);
}

std::optional<std::string> Session::try_receive() {
  std::string chunk;
  {
    std::lock_guard lock(shared_->queue_mutex);
    if (shared_->queue.empty()) return std::nullopt;
    chunk = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    shared_->queued -= chunk.size();
  }
  shared_->space.notify_one();
  return chunk;
}

std::optional<std::string> Session::read_error() const {
  std::lock_guard lock(shared_->queue_mutex);
  return shared_->read_error;
}

bool Session::ended() const {
  std::lock_guard lock(shared_->queue_mutex);
  return shared_->reader_done && shared_->queue.empty();
}

std::size_t Session::queued_bytes() const {
  std::lock_guard lock(shared_->queue_mutex);
  return shared_->queued;
}

bool Session::reaped() const { return shared_->reaped; }

}  // namespace pty
