// A small HTTP/1.x server for corvos-find --serve: read-only (GET and HEAD),
// one request per connection, non-blocking, run from the finder's own poll
// loop. Everything a client can make it hold is bounded: the request line,
// the header block, the number of connections and the time each may take.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/udp_socket.h"
#include "base/unique_fd.h"

namespace corvos::find::http {

// The longest request line (method, target, version) and the longest header
// block (every line after it, the blank line included) a client may send.
inline constexpr std::size_t MAX_REQUEST_LINE = 2048;
inline constexpr std::size_t MAX_HEADER_BLOCK = 8192;
inline constexpr std::size_t MAX_HEADER_COUNT = 64;

struct Request {
  std::string method;  // as sent: GET, HEAD, or another token (answered 405)
  std::string path;    // the target up to '?'
  std::string query;   // after '?', without it; empty when there is none
};

// What reading the bytes received so far gives: a whole request, a need for
// more bytes, or the status to refuse it with.
struct ParseOutcome {
  enum class Kind { incomplete, request, refuse };
  Kind kind = Kind::incomplete;
  Request request;  // for request
  int status = 0;   // for refuse: 400, 414 or 431 (505 for a version not 1.x)
};

// Reads one request head from the start of `received` (no body is read: a
// GET or HEAD has none). Lines end in CRLF or a bare LF. The request line is
// "METHOD SP TARGET SP HTTP/1.x" with a token method and an origin-form
// target of visible ASCII; a header is "name: value" with a token name and
// no control bytes in the value. Refused: a request line longer than
// MAX_REQUEST_LINE (414), a header block longer than MAX_HEADER_BLOCK or of
// more than MAX_HEADER_COUNT lines (431), anything else malformed (400) and
// an HTTP version other than 1.0 and 1.1 (505). Never throws.
ParseOutcome parse_request(std::string_view received);

struct Response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

// The reason phrase of a status this server sends.
std::string_view reason_phrase(int status);

// The whole response: status line, headers (Content-Length, Content-Type,
// Connection: close, no caching, the security headers) and, unless `head`,
// the body. A 405 also carries "Allow: GET, HEAD".
std::string render_response(const Response& response, bool head);

using Handler = std::function<Response(const Request&)>;

struct ServerLimits {
  std::size_t max_connections = 64;
  // From accept to the last byte of the request; a client that has not sent
  // a whole request head by then is cut off, however slowly it trickles.
  std::chrono::milliseconds request_timeout{10000};
  // From the whole request to the last byte of the response.
  std::chrono::milliseconds response_timeout{30000};
};

// Parses "[ADDRESS:]PORT" (ADDRESS a dotted quad; 127.0.0.1 when absent;
// PORT from 1 to 65535).
std::optional<Ipv4Endpoint> parse_listen_address(std::string_view text);

class Server {
 public:
  using Clock = std::chrono::steady_clock;

  // Listens on TCP `local`.
  static Result<Server> listen(const Ipv4Endpoint& local, ServerLimits limits = {});

  Server(Server&&) = default;
  Server& operator=(Server&&) = default;

  // The address it listens on (the port the system chose for port 0).
  const Ipv4Endpoint& local() const { return local_; }

  // Appends the descriptors to wait on: the listening socket (while there is
  // room), then each connection, for reading or for writing.
  void add_poll_fds(std::vector<pollfd>& fds) const;

  // Serves what `fds` (the entries add_poll_fds appended, in order, with
  // their revents) reports: accepts, reads, answers with `handler`, writes
  // and closes; then cuts off the connections that are out of time.
  void service(std::span<const pollfd> fds, const Handler& handler, Clock::time_point now);

  // When service must run next for the time-outs, even with nothing to read.
  std::optional<Clock::time_point> next_deadline() const;

  std::size_t connections() const { return connections_.size(); }

 private:
  struct Connection {
    UniqueFd fd;
    std::string in;
    std::string out;
    std::size_t written = 0;
    bool responding = false;
    Clock::time_point deadline;
    Clock::time_point accepted;
  };

  Server(UniqueFd fd, const Ipv4Endpoint& local, ServerLimits limits)
      : listener_(std::move(fd)), local_(local), limits_(limits) {}
  void accept_all(Clock::time_point now);
  // False when the connection is finished (answered or broken).
  bool read_from(Connection& c, const Handler& handler, Clock::time_point now);
  bool write_to(Connection& c);
  void respond(Connection& c, const Response& response, bool head, Clock::time_point now);

  UniqueFd listener_;
  Ipv4Endpoint local_;
  ServerLimits limits_;
  std::vector<Connection> connections_;
};

}  // namespace corvos::find::http
