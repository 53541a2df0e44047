#include "logging/output_channel.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

namespace corvos::log {

// Setting O_NONBLOCK on standard output itself would change it for every
// process that shares its open file description: the terminal's shell, or
// the parent that handed down its pipe. So each kind of descriptor gets a
// way of its own not to wait:
//
//  - a socket (journald's stream): send() with MSG_DONTWAIT, which holds for
//    that one call only;
//  - a pipe, FIFO or terminal: a second open file description of the same
//    object, opened through /proc/self/fd/N with O_NONBLOCK. Its flags are
//    ours alone, and writes through it reach the same reader;
//  - a pipe or terminal that cannot be opened again (no /proc, or it belongs
//    to another user): poll() for room before each write, and write no more
//    than PIPE_BUF bytes at a time, which a pipe with room takes without
//    waiting;
//  - a descriptor that is already non-blocking: written as it is;
//  - a regular file or block device: written as it is; it has no reader to
//    wait for.
//
// A closed descriptor fails at its write with EBADF, as before.
OutputChannel::OutputChannel(int fd, std::string proc_fd_dir)
    : fd_(fd), proc_fd_dir_(std::move(proc_fd_dir)), write_fd_(fd) {}

void OutputChannel::choose_mode() {
  mode_ = Mode::Plain;
  const int flags = ::fcntl(fd_, F_GETFL);
  struct stat st {};
  if (flags < 0 || ::fstat(fd_, &st) != 0) return;
  if (flags & O_NONBLOCK) {
    mode_ = Mode::NonBlocking;
  } else if (S_ISSOCK(st.st_mode)) {
    mode_ = Mode::Socket;
  } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    const std::string path = proc_fd_dir_ + "/" + std::to_string(fd_);
    private_.reset(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    // With standard output closed, the open would take descriptor 1, and
    // the lines for descriptor 1 would go where this one goes.
    if (private_ && private_.get() <= STDERR_FILENO) private_.reset(::fcntl(private_.get(), F_DUPFD_CLOEXEC, 3));
    if (private_) {
      mode_ = Mode::NonBlocking;
      write_fd_ = private_.get();
    } else {
      mode_ = Mode::Polled;
    }
  }
}

long OutputChannel::write_once(std::string_view text) {
  switch (mode_) {
    case Mode::Socket:
      return ::send(fd_, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    case Mode::Polled: {
      pollfd p{fd_, POLLOUT, 0};
      const int ready = ::poll(&p, 1, 0);
      if (ready < 0) return -1;
      if (ready == 0) {
        errno = EAGAIN;
        return -1;
      }
      // Also on POLLERR or POLLHUP: the write then reports the error.
      return ::write(fd_, text.data(), std::min<std::size_t>(text.size(), PIPE_BUF));
    }
    case Mode::Unset:
    case Mode::NonBlocking:
    case Mode::Plain:
      break;
  }
  return ::write(write_fd_, text.data(), text.size());
}

OutputChannel::Progress OutputChannel::write(std::string_view text, std::chrono::milliseconds wait) {
  if (mode_ == Mode::Unset) choose_mode();
  using Steady = std::chrono::steady_clock;
  const Steady::time_point deadline = Steady::now() + wait;
  Progress progress;
  while (progress.written < text.size()) {
    const long n = write_once(text.substr(progress.written));
    if (n > 0) {
      progress.written += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      progress.error = EIO;
      return progress;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      progress.error = errno;
      return progress;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
    if (left.count() <= 0) {
      progress.error = EAGAIN;
      return progress;
    }
    pollfd p{write_fd_, POLLOUT, 0};
    (void)::poll(&p, 1, static_cast<int>(left.count()));  // an interruption just tries again
  }
  return progress;
}

}  // namespace corvos::log
