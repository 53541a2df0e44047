// Runs a program as a child process with a chosen environment and captures
// its standard output and standard error, for tests of the real binary.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace corvos::testing {

enum class StdoutMode {
  Capture,     // a pipe the test reads
  Closed,      // descriptor 1 closed: every write fails with EBADF
  BrokenPipe,  // a pipe whose reader has already gone: writes fail with EPIPE
};

struct RunOptions {
  std::vector<std::string> env;  // "NAME=value"; nothing else is inherited
  StdoutMode stdout_mode = StdoutMode::Capture;
  std::chrono::milliseconds timeout{10000};  // then the child is killed
};

struct RunResult {
  int exit_status = -1;  // -1 when the child did not exit normally
  int signal = 0;        // the signal that ended it, if one did
  bool timed_out = false;
  std::string out;
  std::string err;
};

// argv[0] is `path`; `args` follow. Standard input is /dev/null.
RunResult run_process(const std::string& path, const std::vector<std::string>& args,
                      const RunOptions& options = {});

}  // namespace corvos::testing
