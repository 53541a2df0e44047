/*
 * Forks and execs a program with standard input on /dev/null and standard output and error on
 * pipes. It reads both pipes with poll until each reaches end of file or the deadline passes, then
 * reaps the child to record its exit status or ending signal. If a pipe or the fork fails, the
 * default RunResult comes back with exit_status -1.
 */
#include "subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace corvos::testing {
namespace {

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

RunResult run_process(const std::string& path, const std::vector<std::string>& args,
                      const RunOptions& options) {
  RunResult result;
  UniqueFd out_r, out_w, err_r, err_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) return result;
  // Closing the read end before fork gives BrokenPipe a child pipe with no reader, and gives
  // Closed a negative fds[0] descriptor that poll ignores.
  if (options.stdout_mode != StdoutMode::Capture) out_r.reset();  // the reader goes first

  std::vector<std::string> argv_strings{path};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = options.env;
  // These pointers point into argv_strings and env_strings, which are built before fork so the
  // child allocates nothing.
  std::vector<char*> argv = c_strings(argv_strings);
  std::vector<char*> envp = c_strings(env_strings);

  const pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    const int null_fd = open("/dev/null", O_RDONLY);
    // Setup failures exit with 126, so they differ from a failed execve, which exits with 127.
    if (null_fd < 0 || dup2(null_fd, STDIN_FILENO) < 0) _exit(126);
    if (options.stdout_mode == StdoutMode::Closed) {
      close(STDOUT_FILENO);
    } else if (dup2(out_w.get(), STDOUT_FILENO) < 0) {
      _exit(126);
    }
    if (dup2(err_w.get(), STDERR_FILENO) < 0) _exit(126);
    signal(SIGPIPE, SIG_DFL);  // as a shell would start it
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent must drop its write ends, or read never sees end of file and the loop runs until
  // the timeout.
  out_w.reset();
  err_w.reset();

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    const int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // poll skips negative descriptors
      }
    }
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // After a timeout the child dies of SIGKILL, so signal is 9 and exit_status stays -1.
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace corvos::testing
