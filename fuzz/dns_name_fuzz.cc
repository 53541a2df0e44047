// The label sanitizer and the name encoder, over any bytes at all.
// Labels: 1 to 63 letters, digits, "_" and "-", no "-" at either end, and a
// second pass changes nothing. Names: length-prefixed labels ending in a zero
// byte, one label per "."-separated piece, and decoding then encoding again
// gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/mdns_announcement.h"
#include "fuzz_support.h"

using namespace corvos;
using namespace corvos::fuzz;

namespace {

// The sanitizer, character by character: a byte that begins no well-formed
// UTF-8 sequence counts as one character.
std::string reference_label(std::string_view text) {
  std::string out;
  while (!text.empty() && out.size() < 63) {
    const auto c = decode_one(text);
    const std::size_t length = c ? c->length : 1;
    const char ch = text.front();
    const bool keep = length == 1 && label_char(ch) && ch != '-';
    out.push_back(keep ? ch : '-');
    text.remove_prefix(length);
  }
  const std::size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "corvos";
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

// The labels of a wire name that fills `wire` exactly; fails the run on
// anything malformed.
std::vector<std::string> read_wire_name(const Bytes& wire) {
  std::vector<std::string> labels;
  std::size_t at = 0;
  for (;;) {
    FUZZ_CHECK(at < wire.size(), std::string_view("name runs past its end"));
    const std::uint8_t length = wire[at++];
    if (length == 0) break;
    FUZZ_CHECK(length <= 63, std::string_view("label length byte above 63"));
    FUZZ_CHECK(at + length <= wire.size(), std::string_view("label runs past the name"));
    const std::string label(reinterpret_cast<const char*>(wire.data() + at), length);
    FUZZ_CHECK(good_label(label), label);
    labels.push_back(label);
    at += length;
  }
  FUZZ_CHECK(at == wire.size(), std::string_view("bytes after the terminating zero"));
  return labels;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = as_text(data, size);

  const std::string label = sanitize_dns_label(in);
  FUZZ_CHECK(good_label(label), label);
  FUZZ_CHECK(sanitize_dns_label(label) == label, label);
  FUZZ_CHECK(label == reference_label(in), label);

  const Bytes wire = encode_dns_name(in);
  const std::vector<std::string> labels = read_wire_name(wire);
  std::string_view rest = in;
  while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t dot = rest.find('.');
    pieces.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  FUZZ_CHECK(labels.size() == pieces.size(), in);
  std::string dotted;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    FUZZ_CHECK(labels[i] == reference_label(pieces[i]), labels[i]);
    if (i > 0) dotted.push_back('.');
    dotted.append(labels[i]);
  }
  FUZZ_CHECK(encode_dns_name(dotted) == wire, dotted);
  return 0;
}
