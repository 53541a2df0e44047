// Whole-file reads: open, read to the end, close, before returning.
#pragma once

#include <string>

#include "base/result.h"

namespace corvos {

// The file's bytes. Fails with the OS error when the file cannot be opened or
// read (a directory fails with EISDIR). Holds no descriptor when it returns.
Result<std::string> read_file(const std::string& path);

}  // namespace corvos
