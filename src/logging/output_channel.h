// One output descriptor (standard output or standard error) written without
// waiting on its reader for more than a bound, and without changing the
// descriptor for the terminal or the parent that shares it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace corvos::log {

class OutputChannel {
 public:
  // How far a write got: all of it (error 0), or `written` bytes and then
  // EAGAIN (no room before the wait ran out) or the errno of a failed write.
  struct Progress {
    std::size_t written = 0;
    int error = 0;
  };

  // `proc_fd_dir` is where the process's open descriptors can be opened
  // afresh by number ("/proc/self/fd"); tests point it elsewhere to take the
  // path of a process without /proc.
  explicit OutputChannel(int fd, std::string proc_fd_dir = "/proc/self/fd");

  // Hands `text` over, in one write(2) or send(2) when the reader keeps up,
  // waiting at most `wait` in all for room. Never changes the file status
  // flags of the descriptor it was given.
  Progress write(std::string_view text, std::chrono::milliseconds wait);

 private:
  // How a write is kept from waiting, chosen at the first write from what
  // the descriptor is (see the .cc).
  enum class Mode { Unset, NonBlocking, Socket, Polled, Plain };

  void choose_mode();
  // One attempt that does not wait: bytes taken, or -1 with errno set
  // (EAGAIN when there is no room now).
  long write_once(std::string_view text);

  int fd_;
  std::string proc_fd_dir_;
  Mode mode_ = Mode::Unset;
  UniqueFd private_;  // a description of our own, in NonBlocking mode
  int write_fd_;      // fd_, or private_
};

}  // namespace corvos::log
