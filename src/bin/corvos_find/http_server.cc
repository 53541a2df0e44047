/*
 * Parses HTTP/1.x request heads, renders responses with a fixed set of headers, and runs a
 * non-blocking server whose connections go from reading, to responding, to removed. The caller's
 * poll loop calls add_poll_fds, polls, then hands the same entries to service. service reads or
 * writes each ready connection, drops the finished and timed-out ones, then accepts new ones.
 * read_from appends bytes to Connection::in and reparses the whole buffer after each recv. Once
 * parse_request yields a request or a refusal, respond replaces the input with a rendered response
 * and write_to sends it, then half-closes.
 */
#include "bin/corvos_find/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace corvos::find::http {
namespace {

// Letters, digits and the listed punctuation only, so space, colon, control bytes and bytes from
// 0x80 are never token characters.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty string is not a token, so a header line starting with ':' or a request line starting
// with a space is refused.
bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

// Space is excluded, so a target cannot hold a raw space. Bytes from 0x80 fail whether char is
// signed (below 0x21) or unsigned (above 0x7e).
bool is_visible(char c) { return c > 0x20 && c < 0x7f; }

// The line at the start of `text` without its end (CRLF or LF), and the
// length with it; nothing while no LF has come.
struct Line {
  std::string_view text;
  std::size_t length;
};
std::optional<Line> next_line(std::string_view text) {
  const std::size_t lf = text.find('\n');
  if (lf == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(0, lf);
  // Only one CR before the LF is stripped. "a\r\r\n" gives "a\r", whose stray CR later fails
  // header_ok or the version length check.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return Line{line, lf + 1};
}

ParseOutcome refuse(int status) { return ParseOutcome{ParseOutcome::Kind::refuse, {}, status}; }

// The name is everything before the first colon, so "Bad Name: 1" fails. The value may be empty
// and may hold spaces, tabs and bytes from 0x80, but no other control byte or DEL.
bool header_ok(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return false;
  const std::string_view value = line.substr(colon + 1);
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

// One attempt that never blocks: a partial or failed send returns false. MSG_NOSIGNAL keeps a peer
// that already closed from raising SIGPIPE.
bool send_all_now(int fd, std::string_view text) {
  const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return n == static_cast<ssize_t>(text.size());
}

}  // namespace

// Always reparses from the start of `received`, and copies what it returns, so the outcome does
// not refer into the buffer.
ParseOutcome parse_request(std::string_view received) {
  const auto first = next_line(received);
  if (!first) {
    // With no LF yet, a line already past the limit can never become acceptable, so it is refused
    // early: 2049 bytes of 'G' give 414.
    if (received.size() > MAX_REQUEST_LINE) return refuse(414);
    return {};
  }
  // The length includes the line ending: "GET /" plus 2048 'a' plus " HTTP/1.1\r\n" is 2064 bytes,
  // over 2048.
  if (first->length > MAX_REQUEST_LINE) return refuse(414);
  const std::string_view line = first->text;
  // Exactly two single spaces split the line. "GET  /" leaves an empty target, and a third space
  // leaves a version longer than 8 bytes; both get 400.
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return refuse(400);
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return refuse(400);
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!is_token(method) || target.empty() || target.front() != '/' ||
      !std::all_of(target.begin(), target.end(), is_visible))
    return refuse(400);
  if (version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.' || version[5] < '0' ||
      version[5] > '9' || version[7] < '0' || version[7] > '9')
    return refuse(400);
  // Well-formed syntax with another number (HTTP/2.0) gets 505, while broken syntax (FTP/1.1) gets
  // 400.
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return refuse(505);

  std::string_view rest = received.substr(first->length);
  // `block` sums the bytes of every header line with its ending, the blank line included. `count`
  // counts only the non-blank lines.
  std::size_t block = 0, count = 0;
  for (;;) {
    const auto header = next_line(rest);
    if (!header) {
      // An unfinished line still counts toward the block, so a header that never ends is refused:
      // "X: " plus 8192 'v' is 8195 bytes, over 8192.
      if (block + rest.size() > MAX_HEADER_BLOCK) return refuse(431);
      return {};
    }
    block += header->length;
    if (block > MAX_HEADER_BLOCK) return refuse(431);
    // The blank line ends the head. Any bytes after it, such as a POST body, are never looked at.
    if (header->text.empty()) break;
    // The 65th header line is refused even if the block is small.
    if (++count > MAX_HEADER_COUNT) return refuse(431);
    if (!header_ok(header->text)) return refuse(400);
    rest.remove_prefix(header->length);
  }

  ParseOutcome out;
  out.kind = ParseOutcome::Kind::request;
  out.request.method = std::string(method);
  // Splits at the first '?'; later '?' stay in the query. Nothing is percent-decoded.
  const std::size_t question = target.find('?');
  out.request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) out.request.query = std::string(target.substr(question + 1));
  return out;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
  }
}

std::string render_response(const Response& response, bool head) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " ";
  out += reason_phrase(response.status);
  out += "\r\nContent-Type: " + response.content_type;
  // The body's length is sent even when `head` drops the body, so HEAD reports what GET would
  // carry.
  out += "\r\nContent-Length: " + std::to_string(response.body.size());
  if (response.status == 405) out += "\r\nAllow: GET, HEAD";
  out +=
      "\r\nConnection: close"
      "\r\nCache-Control: no-store"
      "\r\nX-Content-Type-Options: nosniff"
      "\r\nContent-Security-Policy: default-src 'self'; base-uri 'none'; form-action 'none'; "
      "frame-ancestors 'none'"
      "\r\nX-Frame-Options: DENY"
      "\r\nReferrer-Policy: no-referrer"
      "\r\n\r\n";
  if (!head) out += response.body;
  return out;
}

std::optional<Ipv4Endpoint> parse_listen_address(std::string_view text) {
  Ipv4Endpoint out{make_ipv4(127, 0, 0, 1), 0};
  // Splits at the last colon. Without a colon the whole text is the port and the address stays
  // 127.0.0.1.
  const std::size_t colon = text.rfind(':');
  if (colon != std::string_view::npos) {
    const std::string address(text.substr(0, colon));
    in_addr a{};
    // An empty address (":80") is refused rather than taken as any address. inet_pton requires
    // four dotted parts, so "1.2.3:80" fails.
    if (address.empty() || ::inet_pton(AF_INET, address.c_str(), &a) != 1) return std::nullopt;
    out.address = ntohl(a.s_addr);
    text.remove_prefix(colon + 1);
  }
  unsigned port = 0;
  // from_chars into an unsigned rejects "-1". A trailing byte such as in "80 " leaves `end` short.
  // Port 0 is refused here, though listen accepts it.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || port == 0 || port > 65535)
    return std::nullopt;
  out.port = static_cast<std::uint16_t>(port);
  return out;
}

Result<Server> Server::listen(const Ipv4Endpoint& local, ServerLimits limits) {
  // Non-blocking, so accept4 in accept_all returns instead of waiting once the queue is empty.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return Error::from_errno(errno);
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return Error::from_errno(errno);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(local.address);
  sa.sin_port = htons(local.port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return Error::from_errno(errno);
  if (::listen(fd.get(), 128) != 0) return Error::from_errno(errno);
  socklen_t len = sizeof sa;
  // Reads back the bound address, which gives the port the system chose when local.port is 0.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return Error::from_errno(errno);
  return Server(std::move(fd), Ipv4Endpoint{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)}, limits);
}

// The listener always comes first: service takes fds[0] as the listener and the rest as
// connections.
void Server::add_poll_fds(std::vector<pollfd>& fds) const {
  fds.push_back(pollfd{listener_.get(), POLLIN, 0});
  for (const Connection& c : connections_)
    fds.push_back(pollfd{c.fd.get(), static_cast<short>(c.responding ? POLLOUT : POLLIN), 0});
}

void Server::accept_all(Clock::time_point now) {
  // A bounded number per turn, so a flood of connections cannot hold the
  // loop away from the finder's sockets.
  for (std::size_t i = 0; i < limits_.max_connections; ++i) {
    // Any failure, including EAGAIN when nothing is queued, ends this turn of accepting.
    UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) return;
    if (connections_.size() >= limits_.max_connections) {
      // Full: the connection that has waited longest for its request gives
      // way, so idle connections cannot lock others out. When every one is
      // being answered, the newcomer is told to come back.
      auto oldest = connections_.end();
      for (auto it = connections_.begin(); it != connections_.end(); ++it)
        if (!it->responding && (oldest == connections_.end() || it->accepted < oldest->accepted)) oldest = it;
      if (oldest == connections_.end()) {
        send_all_now(fd.get(), render_response(Response{503, "text/plain; charset=utf-8", "busy\n"}, false));
        continue;
      }
      connections_.erase(oldest);
    }
    Connection c;
    c.fd = std::move(fd);
    c.accepted = now;
    c.deadline = now + limits_.request_timeout;
    connections_.push_back(std::move(c));
  }
}

// The request buffer and its capacity are released before the response is rendered. The deadline
// restarts from now with the response limit.
void Server::respond(Connection& c, const Response& response, bool head, Clock::time_point now) {
  c.in.clear();
  c.in.shrink_to_fit();
  c.out = render_response(response, head);
  c.responding = true;
  c.deadline = now + limits_.response_timeout;
}

bool Server::read_from(Connection& c, const Handler& handler, Clock::time_point now) {
  char buffer[4096];
  // One byte more than both limits together (2048 + 8192 + 1 = 10241).
  const std::size_t cap = MAX_REQUEST_LINE + MAX_HEADER_BLOCK + 1;
  for (;;) {
    const std::size_t room = std::min(sizeof buffer, cap - c.in.size());
    const ssize_t n = ::recv(c.fd.get(), buffer, room, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN means all available bytes were read and the connection waits for more. Any other
      // error ends it.
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    if (n == 0) return false;  // closed before a whole request
    c.in.append(buffer, static_cast<std::size_t>(n));
    ParseOutcome parsed = parse_request(c.in);
    if (parsed.kind == ParseOutcome::Kind::refuse) {
      respond(c, Response{parsed.status, "text/plain; charset=utf-8", std::string(reason_phrase(parsed.status)) + "\n"},
              false, now);
      // The answer is sent at once; whatever write_to returns decides whether the connection
      // stays.
      return write_to(c);
    }
    if (parsed.kind == ParseOutcome::Kind::request) {
      const Request& r = parsed.request;
      const bool head = r.method == "HEAD";
      // The parser accepts any token method; only GET and HEAD reach the handler, and other
      // methods get 405 without calling it.
      if (r.method != "GET" && !head)
        respond(c, Response{405, "text/plain; charset=utf-8", "only GET and HEAD\n"}, false, now);
      else
        respond(c, handler(r), head, now);
      return write_to(c);
    }
    if (c.in.size() >= cap) return false;  // cannot happen: the parser refuses first
  }
}

// Sends from `written` onward. Returns true only when the socket would block with bytes left, so
// the connection waits on POLLOUT. After the last byte it shuts down writing and returns false, so
// service removes it.
bool Server::write_to(Connection& c) {
  while (c.written < c.out.size()) {
    const ssize_t n = ::send(c.fd.get(), c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    c.written += static_cast<std::size_t>(n);
  }
  ::shutdown(c.fd.get(), SHUT_WR);
  return false;
}

void Server::service(std::span<const pollfd> fds, const Handler& handler, Clock::time_point now) {
  if (fds.empty()) return;
  // Connections are matched by descriptor: accepting below may reorder them.
  std::vector<int> done;
  // Skips fds[0], the listener, which is handled after the removals.
  for (const pollfd& p : fds.subspan(1)) {
    if (p.revents == 0) continue;
    auto it = std::find_if(connections_.begin(), connections_.end(),
                           [&](const Connection& c) { return c.fd.get() == p.fd; });
    // A descriptor with no matching connection is ignored.
    if (it == connections_.end()) continue;
    bool open = false;
    // While responding, an error or hang-up ends the connection. While reading, only POLLERR does:
    // a peer that sent its request and half-closed is still readable, and read_from sees the recv
    // of 0 itself.
    if (it->responding)
      open = (p.revents & (POLLERR | POLLHUP)) == 0 && write_to(*it);
    else
      open = (p.revents & POLLERR) == 0 && read_from(*it, handler, now);
    if (!open) done.push_back(p.fd);
  }
  // One pass drops finished connections and those whose deadline is at or before now.
  std::erase_if(connections_, [&](const Connection& c) {
    return std::find(done.begin(), done.end(), c.fd.get()) != done.end() || c.deadline <= now;
  });
  // Accepting after the removals lets freed slots be used before an idle connection is evicted.
  if ((fds.front().revents & POLLIN) != 0) accept_all(now);
}

// The earliest deadline of any connection, or nothing when there are no connections.
std::optional<Server::Clock::time_point> Server::next_deadline() const {
  std::optional<Clock::time_point> out;
  for (const Connection& c : connections_)
    if (!out || c.deadline < *out) out = c.deadline;
  return out;
}

}  // namespace corvos::find::http
