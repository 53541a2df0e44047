// Whole-file reads: open, read to the end, close, before returning.
#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"

namespace corvos {

// The most a whole-file read takes in: far above any real source (the
// /proc/cpuinfo of a 1,000-core machine is a little over 1 MiB), and low
// enough that a file that never ends cannot eat the board's memory.
inline constexpr std::size_t READ_LIMIT = std::size_t{16} << 20;

// The bytes of a regular file (procfs and sysfs files are regular). Opening
// never waits: a FIFO or a device at `path` fails as "not a regular file"
// without being read, a directory with EISDIR. A file longer than `limit`
// fails with EFBIG: unread when its size says so, else as soon as the read
// passes the limit (procfs files report a size of 0). Other failures carry
// the OS error. Holds no descriptor when it returns.
Result<std::string> read_file(const std::string& path, std::size_t limit = READ_LIMIT);

}  // namespace corvos
