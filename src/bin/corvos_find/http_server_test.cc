/*
 * Checks the request parser, listen-address parsing and response rendering against fixed inputs.
 * It then drives a real Server on loopback through a hand-turned loop. The LiveServer fixture
 * starts a server on a system-chosen port and connects blocking clients. Its turn calls
 * add_poll_fds, polls for up to 20 ms and calls service, while answers are read without blocking.
 * Time-outs are tested by handing service a time point past a deadline instead of waiting.
 */
#include "bin/corvos_find/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>

namespace corvos::find::http {
namespace {

using namespace std::chrono_literals;
using Kind = ParseOutcome::Kind;

TEST(ParseRequest, ReadsWholeHeadsAndRefusesWhatBreaksTheRules) {
  // With its CRLF the request line is 2064 bytes, over MAX_REQUEST_LINE, though it is well formed.
  const std::string long_target = "GET /" + std::string(MAX_REQUEST_LINE, 'a') + " HTTP/1.1\r\n\r\n";
  // MAX_HEADER_COUNT + 1 = 65 short headers, about 600 bytes, so the count and not the block size
  // causes 431.
  const std::string many_headers = [] {
    std::string s = "GET / HTTP/1.1\r\n";
    for (std::size_t i = 0; i <= MAX_HEADER_COUNT; ++i) s += "X-" + std::to_string(i) + ": 1\r\n";
    return s + "\r\n";
  }();
  struct Case {
    std::string input;
    Kind kind;
    int status;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", Kind::request, 0},
      {"HEAD /metrics HTTP/1.0\n\n", Kind::request, 0},
      {"DELETE /x HTTP/1.1\r\n\r\n", Kind::request, 0},  // a method, refused by the server with 405
      {"GET / HTTP/1.1\r\nHost: x\r\n", Kind::incomplete, 0},
      {"GET / HT", Kind::incomplete, 0},
      {"", Kind::incomplete, 0},
      {std::string(MAX_REQUEST_LINE + 1, 'G'), Kind::refuse, 414},
      {long_target, Kind::refuse, 414},
      {"GET / HTTP/1.1\r\nX: " + std::string(MAX_HEADER_BLOCK, 'v'), Kind::refuse, 431},
      {many_headers, Kind::refuse, 431},
      {"GET / HTTP/2.0\r\n\r\n", Kind::refuse, 505},
      {"GET / FTP/1.1\r\n\r\n", Kind::refuse, 400},
      {"GET  / HTTP/1.1\r\n\r\n", Kind::refuse, 400},
      {"GET http://x/ HTTP/1.1\r\n\r\n", Kind::refuse, 400},
      {"GET /a\x01 HTTP/1.1\r\n\r\n", Kind::refuse, 400},
      {"G(T / HTTP/1.1\r\n\r\n", Kind::refuse, 400},
      {"GET / HTTP/1.1\r\nno colon\r\n\r\n", Kind::refuse, 400},
      {"GET / HTTP/1.1\r\nBad Name: 1\r\n\r\n", Kind::refuse, 400},
      {"GET / HTTP/1.1\r\nX: a\x01\r\n\r\n", Kind::refuse, 400},
      {"\r\n", Kind::refuse, 400},
  };
  for (const Case& c : cases) {
    const ParseOutcome out = parse_request(c.input);
    // Failure messages show at most 60 bytes of input, since some cases are thousands of bytes
    // long.
    EXPECT_EQ(out.kind, c.kind) << c.input.substr(0, 60);
    EXPECT_EQ(out.status, c.status) << c.input.substr(0, 60);
  }
  const ParseOutcome out = parse_request("GET /live.json?since=4&full=1 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(out.request.method, "GET");
  EXPECT_EQ(out.request.path, "/live.json");
  EXPECT_EQ(out.request.query, "since=4&full=1");
}

TEST(ListenAddress, PortAloneIsLoopback) {
  EXPECT_EQ(parse_listen_address("9477"), (Ipv4Endpoint{make_ipv4(127, 0, 0, 1), 9477}));
  EXPECT_EQ(parse_listen_address("0.0.0.0:80"), (Ipv4Endpoint{0, 80}));
  // Each fails a different check: empty text, port 0, port over 65535, no digits, empty address, a
  // name instead of a quad, empty port, a trailing space, a sign, and three parts.
  for (const char* bad : {"", "0", "65536", "x", ":80", "host:80", "1.2.3.4:", "80 ", "-1", "1.2.3:80"})
    EXPECT_FALSE(parse_listen_address(bad)) << bad;
}

TEST(RenderResponse, CarriesTheSecurityHeadersAndNoBodyForHead) {
  const Response r{200, "text/html; charset=utf-8", "<p>hi</p>"};
  const std::string get = render_response(r, false);
  EXPECT_TRUE(get.starts_with("HTTP/1.1 200 OK\r\n"));
  for (const char* header : {"Content-Length: 9\r\n", "Content-Security-Policy: default-src 'self';",
                             "X-Content-Type-Options: nosniff\r\n", "Connection: close\r\n"})
    EXPECT_NE(get.find(header), std::string::npos) << header;
  EXPECT_TRUE(get.ends_with("\r\n\r\n<p>hi</p>"));
  const std::string head = render_response(r, true);
  // HEAD ends at the blank line but keeps Content-Length 9.
  EXPECT_TRUE(head.ends_with("\r\n\r\n"));
  EXPECT_NE(head.find("Content-Length: 9\r\n"), std::string::npos);
  EXPECT_NE(render_response(Response{405, "text/plain", ""}, false).find("Allow: GET, HEAD\r\n"), std::string::npos);
}

// A live server on loopback, turned by hand as the finder's loop turns it.
class LiveServer : public ::testing::Test {
 protected:
  void start(ServerLimits limits) {
    auto s = Server::listen(Ipv4Endpoint{make_ipv4(127, 0, 0, 1), 0}, limits);
    ASSERT_TRUE(s) << s.error().text;
    server_.emplace(std::move(s.value()));
  }
  // The default `now` leaves deadlines ahead; a later time point makes service expire connections.
  void turn(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
    std::vector<pollfd> fds;
    server_->add_poll_fds(fds);
    ::poll(fds.data(), fds.size(), 20);
    server_->service(fds, handler_, now);
  }
  UniqueFd connect_client() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(server_->local().address);
    sa.sin_port = htons(server_->local().port);
    // Connect completes through the listen backlog before the server accepts.
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  }
  // Sends `request` and turns the server until the answer is complete.
  std::string exchange(const std::string& request) {
    UniqueFd fd = connect_client();
    ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    return read_answer(fd.get());
  }
  std::string read_answer(int fd) {
    std::string answer;
    // At most 500 turns; the loop stops when recv returns 0 after the server shuts down writing.
    for (int i = 0; i < 500; ++i) {
      turn();
      char buffer[65536];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0) break;
      if (n > 0) answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer;
  }

  std::optional<Server> server_;
  // Only "/" gets 200; every other path gets 404.
  Handler handler_ = [](const Request& r) {
    if (r.path != "/") return Response{404, "text/plain", "no\n"};
    return Response{200, "text/plain", "page\n"};
  };
};

TEST_F(LiveServer, AnswersGetAndHeadAndRefusesTheRest) {
  start({});
  EXPECT_TRUE(exchange("GET / HTTP/1.1\r\nHost: a\r\n\r\n").ends_with("\r\n\r\npage\n"));
  EXPECT_TRUE(exchange("HEAD / HTTP/1.1\r\n\r\n").ends_with("Referrer-Policy: no-referrer\r\n\r\n"));
  EXPECT_TRUE(exchange("GET /nothing HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 404 "));
  // The POST body is never read; the method alone gives 405.
  EXPECT_TRUE(exchange("POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n").starts_with("HTTP/1.1 405 "));
  // No LF arrives, and 4005 bytes already exceed the request line limit, so 414 comes without a
  // complete line.
  EXPECT_TRUE(exchange("GET /" + std::string(4000, 'a')).starts_with("HTTP/1.1 414 "));
  // 9003 header bytes exceed the 8192 block limit before any line ends.
  EXPECT_TRUE(exchange("GET / HTTP/1.1\r\nX: " + std::string(9000, 'b')).starts_with("HTTP/1.1 431 "));
  // Every exchanged connection was removed once its answer was written.
  EXPECT_EQ(server_->connections(), 0u);
}

TEST_F(LiveServer, IdleConnectionsGiveWayAndSlowOnesRunOutOfTime) {
  // Four connections, with five-second request and response time-outs.
  start(ServerLimits{4, 5s, 5s});
  std::vector<UniqueFd> idle;
  // Ten idle clients against four slots: each accept beyond four evicts the idle connection
  // accepted earliest.
  for (int i = 0; i < 10; ++i) {
    idle.push_back(connect_client());
    turn();
  }
  turn();
  EXPECT_LE(server_->connections(), 4u);
  // Still answers a newcomer, with every slot taken by idle ones.
  EXPECT_TRUE(exchange("GET / HTTP/1.1\r\n\r\n").ends_with("page\n"));

  // One that trickles its request is cut off at its deadline, however it
  // keeps sending.
  UniqueFd slow = connect_client();
  turn();
  ::send(slow.get(), "G", 1, MSG_NOSIGNAL);
  turn();
  ASSERT_TRUE(server_->next_deadline());
  // Six seconds past the earliest deadline, every remaining connection is out of time, the one
  // that sent a byte included.
  turn(*server_->next_deadline() + 6s);
  EXPECT_EQ(server_->connections(), 0u);
  char c;
  // Waits up to about a second while recv would still block, until the close reaches the client.
  for (int i = 0; i < 100 && ::recv(slow.get(), &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN; ++i)
    std::this_thread::sleep_for(10ms);
  // Either end of stream or an error passes; only a received byte would fail.
  EXPECT_LE(::recv(slow.get(), &c, 1, MSG_DONTWAIT), 0);
}

}  // namespace
}  // namespace corvos::find::http
