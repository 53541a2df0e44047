// The one-value file reader's text step: the UTF-8 check, the NUL trim and
// the white-space trim, against a reference built on the fuzz helpers' own
// decoder; and the lossy conversion, whose output must always be UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz_support.h"
#include "identity/sources.h"

using namespace corvos;
using namespace corvos::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = as_text(data, size);
  const bool valid = valid_utf8(in);
  FUZZ_CHECK(is_valid_utf8(in) == valid, in);

  const std::string lossy = to_utf8_lossy(in);
  FUZZ_CHECK(valid_utf8(lossy), lossy);
  if (valid) FUZZ_CHECK(lossy == in, lossy);
  if (!valid) FUZZ_CHECK(lossy.find("\xEF\xBF\xBD") != std::string::npos, lossy);

  const std::optional<std::string> got = trimmed_text(in);
  if (!valid) {
    FUZZ_CHECK(!got, in);
    return 0;
  }
  // NULs at both ends first, then white space.
  std::string_view want = in;
  while (!want.empty() && want.front() == '\0') want.remove_prefix(1);
  while (!want.empty() && want.back() == '\0') want.remove_suffix(1);
  FUZZ_CHECK(trim_nul(in) == want, in);
  want = trim_ws(want);
  FUZZ_CHECK(trim_white_space(trim_nul(in)) == want, in);
  if (want.empty()) {
    FUZZ_CHECK(!got, in);
  } else {
    FUZZ_CHECK(got && *got == want, in);
  }
  FUZZ_CHECK(trim_white_space(in) == trim_ws(in), in);
  return 0;
}
