// corvos-find --serve's request reader: whatever a client sends, it ends in
// a request, a need for more bytes within the bounds, or a refusal with one
// of its statuses; and it reads the same whether the bytes came at once or
// in two pieces (what a slow client does).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bin/corvos_find/http_server.h"
#include "fuzz_support.h"

using namespace corvos::find::http;
using namespace corvos::fuzz;

namespace {

bool same(const ParseOutcome& a, const ParseOutcome& b) {
  return a.kind == b.kind && a.status == b.status && a.request.method == b.request.method &&
         a.request.path == b.request.path && a.request.query == b.request.query;
}

void check(std::string_view in) {
  const ParseOutcome out = parse_request(in);
  switch (out.kind) {
    case ParseOutcome::Kind::incomplete:
      FUZZ_CHECK(in.size() <= MAX_REQUEST_LINE + MAX_HEADER_BLOCK, std::string_view("holds too much"));
      break;
    case ParseOutcome::Kind::refuse:
      FUZZ_CHECK(out.status == 400 || out.status == 414 || out.status == 431 || out.status == 505, in);
      break;
    case ParseOutcome::Kind::request: {
      const Request& r = out.request;
      FUZZ_CHECK(!r.method.empty() && !r.path.empty() && r.path.front() == '/', in);
      FUZZ_CHECK(r.path.find('?') == std::string::npos, in);
      auto visible = [](char c) { return c > 0x20 && c < 0x7f; };
      FUZZ_CHECK(std::all_of(r.path.begin(), r.path.end(), visible), in);
      FUZZ_CHECK(std::all_of(r.query.begin(), r.query.end(), visible), in);
      FUZZ_CHECK(r.method.size() + r.path.size() + r.query.size() < MAX_REQUEST_LINE, in);
      FUZZ_CHECK(in.find("\n\n") != std::string_view::npos || in.find("\n\r\n") != std::string_view::npos, in);
      break;
    }
  }
  // Bytes that came in two pieces: the first piece alone never finishes
  // differently from the whole (it is incomplete, or it already decided).
  const std::string_view first = in.substr(0, in.size() / 2);
  const ParseOutcome early = parse_request(first);
  if (early.kind != ParseOutcome::Kind::incomplete) FUZZ_CHECK(same(early, out), in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check(as_text(data, size));
  return 0;
}
