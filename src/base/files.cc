#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/unique_fd.h"

namespace corvos {
namespace {

// The first read's size when the file does not say how long it is: one
// read takes in any of the small one-value files.
constexpr std::size_t FIRST_READ = 4096;

}  // namespace

Result<std::string> read_file(const std::string& path, std::size_t limit) {
  // O_NONBLOCK: opening a FIFO without a writer (or a device) would otherwise
  // wait for ever. It changes nothing for regular files.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return Error::from_errno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::from_errno(errno);
  if (S_ISDIR(st.st_mode)) return Error::from_errno(EISDIR);
  if (!S_ISREG(st.st_mode)) return Error::message("not a regular file");
  const auto size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
  if (size > limit) return Error::from_errno(EFBIG);

  // Reads into the string itself; one byte beyond the limit shows that the
  // file is longer than the limit. A file whose size is known (and has not
  // grown) is read in one call, then the end-of-file read.
  std::string data;
  data.resize(std::min(size > 0 ? size + 1 : FIRST_READ, limit + 1));
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) {
      if (used > limit) return Error::from_errno(EFBIG);
      data.resize(std::min(data.size() * 2, limit + 1));
    }
    const ssize_t n = ::read(fd.get(), data.data() + used, data.size() - used);
    if (n > 0) {
      used += static_cast<std::size_t>(n);
    } else if (n == 0) {
      data.resize(used);
      return data;
    } else if (errno != EINTR) {
      return Error::from_errno(errno);
    }
  }
}

}  // namespace corvos
