#include <cstring>

#include "base/result.h"

namespace corvos {

Error Error::from_errno(int code) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in `buf`.
  const char* msg = strerror_r(code, buf, sizeof buf);
  std::string text = msg ? msg : "Unknown error";
  text += " (os error ";
  text += std::to_string(code);
  text += ")";
  return Error{code, std::move(text)};
}

Error Error::message(std::string text) { return Error{0, std::move(text)}; }

}  // namespace corvos
