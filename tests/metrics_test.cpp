// The hub's counters: GET /metrics scraped over loopback while tunnels carry traffic, read as
// Prometheus reads the text, and matched against what the test sent; each way a tunnel ends.
#include "hub/metrics.hpp"
#include "hub/server.hpp"
#include "support/hub_fixture.hpp"
#include "support/sockets.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <sys/socket.h>

namespace vell {

namespace net = boost::asio;
namespace {

using namespace std::chrono_literals;
using test::dialTcp;
using test::frame;
using test::kUpgrade;
using test::readN;
using test::sendAll;

// The text exposition format (version 0.0.4) read strictly: HELP and TYPE at most once per
// metric and before its samples, a metric's samples together, names and label names of the
// allowed characters, label values quoted with only the three escapes, values that parse whole,
// no series twice, a line feed at the end. Gives each series ("name{label=\"value\"}") with its
// value, or an error text.
struct Parsed {
  std::map<std::string, double> series;
  std::map<std::string, std::string> types;
  std::string error;
};

bool isNameChar(char c, bool first, bool colon) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || (colon && c == ':') ||
         (!first && std::isdigit(static_cast<unsigned char>(c)));
}

// The name at the front of s; empty when s does not begin with one.
std::string takeName(std::string_view& s, bool colon) {
  size_t n = 0;
  while (n < s.size() && isNameChar(s[n], n == 0, colon)) ++n;
  std::string name(s.substr(0, n));
  s.remove_prefix(n);
  return name;
}

Parsed parseExposition(const std::string& text) {
  Parsed p;
  auto fail = [&](const std::string& why, std::string_view line) {
    p.error = why + ": " + std::string(line);
    return p;
  };
  if (text.empty() || text.back() != '\n') return fail("no final line feed", text);
  std::set<std::string> helped, finished;
  std::string current;  // the metric whose samples are being read
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::string_view s = line;
    if (s.empty()) return fail("empty line", s);
    if (s.starts_with("# HELP ") || s.starts_with("# TYPE ")) {
      bool help = s[2] == 'H';
      s.remove_prefix(7);
      std::string name = takeName(s, true);
      if (name.empty() || !s.starts_with(' ')) return fail("bad comment", line);
      s.remove_prefix(1);
      if (finished.count(name) || (current == name && !help))
        return fail("comment after samples", line);
      if (help && !helped.insert(name).second) return fail("second HELP", line);
      if (!help) {
        static const std::set<std::string_view> kTypes = {"counter", "gauge", "histogram",
                                                          "summary", "untyped"};
        if (!kTypes.count(s)) return fail("unknown type", line);
        if (!p.types.emplace(name, std::string(s)).second) return fail("second TYPE", line);
      }
      continue;
    }
    if (s.starts_with('#')) continue;
    std::string name = takeName(s, true);
    if (name.empty()) return fail("no metric name", line);
    if (name != current) {
      if (finished.count(name)) return fail("samples of a metric apart", line);
      if (!current.empty()) finished.insert(current);
      current = name;
    }
    std::string key = name;
    if (s.starts_with('{')) {
      s.remove_prefix(1);
      key += '{';
      bool firstLabel = true;
      while (!s.starts_with('}')) {
        if (!firstLabel) {
          if (!s.starts_with(',')) return fail("labels not separated", line);
          s.remove_prefix(1);
        }
        firstLabel = false;
        std::string label = takeName(s, false);
        if (label.empty() || !s.starts_with("=\"")) return fail("bad label", line);
        s.remove_prefix(2);
        std::string value;
        for (;;) {
          if (s.empty()) return fail("unterminated label value", line);
          char c = s.front();
          s.remove_prefix(1);
          if (c == '"') break;
          if (c == '\\') {
            if (s.empty() || (s.front() != '\\' && s.front() != '"' && s.front() != 'n'))
              return fail("bad escape", line);
            c = s.front() == 'n' ? '\n' : s.front();
            s.remove_prefix(1);
          }
          value += c;
        }
        key += (key.back() == '{' ? "" : ",") + label + "=\"" + value + "\"";
      }
      s.remove_prefix(1);
      key += '}';
    }
    if (!s.starts_with(' ')) return fail("no value", line);
    s.remove_prefix(1);
    std::string valueText(s.substr(0, s.find(' ')));
    char* end = nullptr;
    double value = std::strtod(valueText.c_str(), &end);
    if (valueText.empty() || *end != '\0') return fail("bad value", line);
    if (!p.series.emplace(key, value).second) return fail("series twice", line);
  }
  for (const auto& [name, type] : p.types)
    if (type == "counter" && !name.ends_with("_total")) p.error = "counter without _total: " + name;
  return p;
}

TEST(MetricsParser, RefusesWhatPrometheusRefuses) {
  const std::string good = "# HELP a_total A.\n# TYPE a_total counter\na_total{x=\"1\"} 2\n";
  EXPECT_EQ(parseExposition(good).error, "");
  EXPECT_EQ(parseExposition(good).series.at("a_total{x=\"1\"}"), 2);
  const std::string bad[] = {
      "a 1",                                    // no final line feed
      "a 1\n\n",                                // empty line
      "a{x=\"1\"} 1\nb 1\na{x=\"2\"} 1\n",      // samples apart
      "a 1\na 2\n",                             // series twice
      "a{x=\"\\q\"} 1\n",                       // escape
      "a{x=1} 1\n",                             // unquoted value
      "a one\n",                                // value
      "1a 1\n",                                 // name
      "a 1\n# TYPE a gauge\n",                  // type after samples
      "# TYPE a gauge\n# TYPE a gauge\na 1\n",  // type twice
      "# TYPE a_total counting\na_total 1\n",   // unknown type
      "# TYPE a counter\na 1\n",                // counter without _total
  };
  for (const auto& text : bad) EXPECT_NE(parseExposition(text).error, "") << text;
}

TEST(TunnelEnds, SortedByWhatEndedFirst) {
  const error_code none, closed = errc::closed, timeout = errc::timeout, eof = errc::eof;
  const error_code reset = net::error::connection_reset, aborted = net::error::operation_aborted;
  struct Case {
    error_code read, write, udp;
    TunnelEnd want;
  };
  const Case cases[] = {
      {timeout, none, none, TunnelEnd::kIdleLimit},
      {closed, timeout, none, TunnelEnd::kWriteDeadline},
      {timeout, timeout, none, TunnelEnd::kWriteDeadline},  // the keepalive answer's write
      {eof, none, none, TunnelEnd::kPeerClosed},
      {closed, reset, none, TunnelEnd::kPeerClosed},
      {closed, none, none, TunnelEnd::kStop},
      {closed, closed, none, TunnelEnd::kStop},
      {closed, none, aborted, TunnelEnd::kOther},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tunnelEnd(c.read, c.write, c.udp), c.want)
        << c.read.message() << " / " << c.write.message() << " / " << c.udp.message();
}

// One scrape of the hub's /metrics, read strictly; fails the test on an answer that is not one.
Parsed scrape(int port) {
  auto fd = dialTcp(port);
  sendAll(fd, "GET /metrics HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::string answer = test::readToEnd(fd);
  size_t body = answer.find("\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos)
      << answer;
  Parsed p = parseExposition(body == std::string::npos ? "" : answer.substr(body + 4));
  EXPECT_EQ(p.error, "");
  return p;
}

// Scrapes until every series in want has its value (the hub counts a frame just after it has
// gone out); gives the last scrape.
Parsed scrapeUntil(int port, const std::map<std::string, double>& want) {
  Parsed p;
  test::eventually([&] {
    p = scrape(port);
    for (const auto& [k, v] : want)
      if (!p.series.count(k) || p.series.at(k) != v) return false;
    return true;
  });
  return p;
}

void expectSeries(const Parsed& p, const std::map<std::string, double>& want) {
  for (const auto& [k, v] : want) {
    ASSERT_TRUE(p.series.count(k)) << k;
    EXPECT_EQ(p.series.at(k), v) << k;
  }
}

void upgrade(const test::Fd& fd) {
  sendAll(fd, kUpgrade);
  ASSERT_EQ(readN(fd, kSwitchAnswer.size()), kSwitchAnswer);
}

TEST(HubMetrics, ScrapeMatchesTheTrafficAndRefusals) {
  test::UdpPeer wg;
  test::InProcessHub hub([&](Server& s) {
    s.WireGuardPort = wg.port();
    s.MaxConns = 2;
  });
  const std::pair<std::string, std::string> refusals[] = {
      {"POST /vell-tunnel HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", "405"},
      {"GET /vell-tunnel HTTP/1.1\r\nHost: h\r\n\r\n", "426"},
      {"GET /nothing HTTP/1.1\r\nHost: h\r\n\r\n", "404"},
      {"GET /healthz HTTP/1.1\r\n\r\n", "400"},  // no Host
  };
  for (const auto& [request, status] : refusals) {
    auto fd = dialTcp(hub.port());
    sendAll(fd, request);
    EXPECT_TRUE(test::readResponse(fd).starts_with("HTTP/1.1 " + status)) << request;
  }

  auto a = dialTcp(hub.port()), b = dialTcp(hub.port());
  upgrade(a);
  upgrade(b);
  auto full = dialTcp(hub.port());
  sendAll(full, kUpgrade);
  EXPECT_EQ(test::readToEnd(full), kFullAnswer);

  // To WireGuard: frames of several sizes from both tunnels, and keepalives from one.
  uint64_t framesIn = 0, bytesIn = 0;
  for (size_t size : {1, 100, 1400, 3000, 65507}) {  // 65507: the largest UDP payload
    for (const test::Fd* fd : {&a, &b}) {
      std::string payload(size, 'p');
      sendAll(*fd, frame(payload));
      EXPECT_TRUE(wg.receive() == payload);
      ++framesIn;
      bytesIn += size;
    }
  }
  for (int i = 0; i < 3; ++i) {
    sendAll(a, frame(""));
    EXPECT_EQ(readN(a, 2), std::string("\0\0", 2));
  }
  // To the client: WireGuard answers b, the last sender, with sizes on both sides of the room a
  // datagram has inline, and an empty datagram that is never framed.
  uint64_t framesOut = 0, bytesOut = 0;
  for (size_t size : {1, 2046, 2047, 9000, 0}) {
    std::string payload(size, 'q');
    wg.reply(payload);
    if (size == 0) continue;
    EXPECT_TRUE(readN(b, 2 + size) == frame(payload));
    ++framesOut;
    bytesOut += size;
  }

  const std::map<std::string, double> want = {
      {"vell_ducto_tunnels_open", 2},
      {"vell_ducto_tunnels_opened_total", 2},
      {"vell_ducto_frames_total{direction=\"to_wireguard\"}", double(framesIn)},
      {"vell_ducto_frame_bytes_total{direction=\"to_wireguard\"}", double(bytesIn)},
      {"vell_ducto_frames_total{direction=\"to_client\"}", double(framesOut)},
      {"vell_ducto_frame_bytes_total{direction=\"to_client\"}", double(bytesOut)},
      {"vell_ducto_keepalives_answered_total", 3},
      {"vell_ducto_refusals_total{status=\"400\"}", 1},
      {"vell_ducto_refusals_total{status=\"404\"}", 1},
      {"vell_ducto_refusals_total{status=\"405\"}", 1},
      {"vell_ducto_refusals_total{status=\"426\"}", 1},
      {"vell_ducto_refusals_total{status=\"503\"}", 1},
      {"vell_ducto_refusals_total{status=\"500\"}", 0},
      {"vell_ducto_wireguard_refused_total", 0},
      {"vell_ducto_udp_send_failures_total", 0},
      {"vell_ducto_entrance_drops_total", 0},
      {"vell_ducto_tunnels_front_named_total", 0},  // no front here names the client's port
      {"vell_ducto_tunnel_ends_total{cause=\"peer_closed\"}", 0},
  };
  Parsed open = scrapeUntil(hub.port(), want);
  expectSeries(open, want);
  EXPECT_EQ(open.types["vell_ducto_tunnels_open"], "gauge");
  EXPECT_EQ(open.types["vell_ducto_frames_total"], "counter");

  // A tunnel's counts stay in the totals once it has ended.
  a.reset();
  auto afterEnd = want;
  afterEnd["vell_ducto_tunnels_open"] = 1;
  afterEnd["vell_ducto_tunnel_ends_total{cause=\"peer_closed\"}"] = 1;
  expectSeries(scrapeUntil(hub.port(), afterEnd), afterEnd);

  // The scrapes themselves, and the health check, are not refusals; other methods are.
  auto post = dialTcp(hub.port());
  sendAll(post, "POST /metrics HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(test::readResponse(post).starts_with("HTTP/1.1 405 Method Not Allowed\r\n"));
  afterEnd["vell_ducto_refusals_total{status=\"405\"}"] = 2;
  expectSeries(scrape(hub.port()), afterEnd);
}

TEST(HubMetrics, RefusalsFromWireGuardsPortAreCounted) {
  // A port that refuses as one where nothing listens, and stays held meanwhile.
  test::UdpPeer wireguard;
  wireguard.setDeaf(true);
  test::InProcessHub hub([&](Server& s) { s.WireGuardPort = wireguard.port(); });
  auto fd = dialTcp(hub.port());
  upgrade(fd);
  // Each keepalive's answer shows that the frame before it has been handled.
  for (int i = 0; i < 4; ++i) {
    sendAll(fd, frame("to nobody"));
    sendAll(fd, frame(""));
    EXPECT_EQ(readN(fd, 2), std::string("\0\0", 2));
  }
  Parsed p = scrapeUntil(hub.port(), {{"vell_ducto_frames_total{direction=\"to_wireguard\"}", 4}});
  EXPECT_GE(p.series["vell_ducto_wireguard_refused_total"], 1);
  EXPECT_LE(p.series["vell_ducto_udp_send_failures_total"], 4);
}

// Each way a tunnel ends, counted by its cause.
TEST(HubMetrics, TunnelEndsByCause) {
  // Runs the stop's CloseConns; it outlives every hub below, whose threads may still let go of
  // the wait it made when the wait has ended.
  net::io_context closer;
  struct Case {
    const char* cause;
    std::function<void(Server&)> configure;
    std::function<void(test::InProcessHub&, test::UdpPeer&, test::Fd&)> end;
  };
  const Case cases[] = {
      {"peer_closed", {}, [](auto&, auto&, test::Fd& fd) { fd.reset(); }},
      {"idle_limit", [](Server& s) { s.Idle = 200ms; },
       [](auto&, auto&, test::Fd& fd) { EXPECT_TRUE(test::peerClosed(fd)); }},
      {"write_deadline", [](Server& s) { s.WriteTimeout = 200ms; },
       [](test::InProcessHub& hub, test::UdpPeer& wg, test::Fd&) {
         // The client reads nothing more while WireGuard keeps sending.
         std::string dgram(1400, 'w');
         EXPECT_TRUE(test::eventually(
             [&] {
               for (int i = 0; i < 64; ++i) wg.reply(dgram);
               return hub.server().ConnCount() == 0;
             },
             10s));
       }},
      {"stop",
       {},
       [&closer](test::InProcessHub& hub, auto&, test::Fd&) {
         auto closed = net::co_spawn(closer, hub.server().CloseConns(), net::use_future);
         closer.run_for(5s * test::kSlowdown);
         EXPECT_EQ(closed.wait_for(0s), std::future_status::ready);
       }},
  };
  for (const auto& c : cases) {
    test::UdpPeer wg;
    test::InProcessHub hub([&](Server& s) {
      s.WireGuardPort = wg.port();
      if (c.configure) c.configure(s);
    });
    auto fd = dialTcp(hub.port());
    int small = 4096;
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    upgrade(fd);
    sendAll(fd, frame("hello"));
    EXPECT_EQ(wg.receive(), "hello");  // WireGuard now answers this tunnel
    c.end(hub, wg, fd);
    std::map<std::string, double> want = {{"vell_ducto_tunnels_open", 0}};
    for (const char* cause : {"idle_limit", "write_deadline", "peer_closed", "stop", "other"})
      want["vell_ducto_tunnel_ends_total{cause=\"" + std::string(cause) + "\"}"] =
          std::string(cause) == c.cause;
    expectSeries(scrapeUntil(hub.port(), want), want);
  }
}

}  // namespace
}  // namespace vell
