// Client mode as a user runs it: refusals with their messages and statuses, the start lines,
// the CA bundle and SSL_CERT_FILE, and the stop by SIGINT in each state, a name look-up that
// hangs among them.
#include "cli/cli.hpp"
#include "support/asio_runner.hpp"
#include "support/certs.hpp"
#include "support/dns_stub.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/proxy_harness.hpp"
#include "support/sockets.hpp"
#include "support/test_hub.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>

namespace vell {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::HubBehaviour;
using test::testCerts;
using test::TestHub;

// Takes the list by value, so the path and the mode name can be put in front without touching the
// caller's.
std::vector<std::string> clientArgs(std::vector<std::string> rest) {
  rest.insert(rest.begin(), {VELL_BINARY, "client"});
  return rest;
}

TEST(ClientCommand, RefusalsWithTheirMessagesAndStatuses) {
  // A private key is well-formed PEM that holds no certificate, so it reaches the "no certificate"
  // message, as the empty file does, and not an open or read error.
  std::string key = test::writeTempFile("key.pem", testCerts().ca.keyPem);
  std::string empty = test::writeTempFile("empty.pem", "");
  // The directory that holds the key file: a path sure to exist and to open, whose read then
  // fails.
  std::string dir = key.substr(0, key.rfind('/'));
  std::string usage(kUsage);
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the whole of standard error; a leading '~' asks for a prefix only
    int status;
  };
  const Case cases[] = {
      {{}, usage, 2},
      {{"--hub", "h", "stray"}, usage, 2},
      {{"--hub", "h", "--insecure", "--insecure-fallback"}, usage, 2},
      {{"--listen", "127.0.0.1:0"}, usage, 2},
      {{"--hub", "h", "--ca", "/nonexistent/ca.pem"},
       "vell-ducto: --ca: open /nonexistent/ca.pem: No such file or directory\n",
       2},
      // A directory opens like a file; the read is what fails.
      {{"--hub", "h", "--ca", dir}, "vell-ducto: --ca: read " + dir + ": Is a directory\n", 2},
      {{"--hub", "h", "--ca", key}, "vell-ducto: --ca: no certificate in " + key + "\n", 2},
      {{"--hub", "h", "--ca", empty}, "vell-ducto: --ca: no certificate in " + empty + "\n", 2},
      // The bundle is checked before the socket.
      {{"--hub", "h", "--ca", key, "--listen", "0.0.0.0:51821"},
       "vell-ducto: --ca: no certificate in " + key + "\n",
       2},
      {{"--hub", "h", "--listen", "0.0.0.0:51821"},
       "vell-ducto: cannot open 0.0.0.0:51821: the local address must be on 127.0.0.1, not "
       "0.0.0.0\n",
       2},
      {{"--hub", "h", "--listen", ":51821"},
       "vell-ducto: cannot open :51821: the local address must be on 127.0.0.1, not <nil>\n",
       2},
      {{"--hub", "h", "--listen", "[::1]:51821"}, "~vell-ducto: cannot open [::1]:51821: ", 1},
      {{"--hub", "h", "--listen", "127.0.0.1"}, "~vell-ducto: cannot open 127.0.0.1: ", 1},
      {{"--hub", "h", "--bogus"}, "~flag provided but not defined: -bogus\n", 2},
  };
  for (const auto& c : cases) {
    auto out = test::runProgram(clientArgs(c.args));
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(out.status, c.status) << where;
    // The prefix form is for messages whose tail is not pinned here, such as the reason an address
    // cannot be opened or the listing after a bad flag; substr(1) drops the marker.
    if (c.err.starts_with("~"))
      EXPECT_TRUE(out.output.starts_with(c.err.substr(1))) << where << "\n" << out.output;
    else
      EXPECT_EQ(out.output, c.err) << where;
  }
}

// The message of a log line, without the logger's "vell-ducto: 2026/03/07 09:05:03 " header.
std::string message(const std::string& line) {
  // The sample gives only the width, 12 + 11 + 9 = 32 characters, so any date of the same layout
  // fits. The 1 taken off is the terminating null that sizeof counts.
  constexpr size_t kHeader = sizeof "vell-ducto: 2026/03/07 09:05:03 " - 1;
  // A line without the program's prefix, or too short to hold a header, comes back whole, so that
  // a failed comparison shows what was really printed.
  return line.starts_with("vell-ducto: ") && line.size() >= kHeader ? line.substr(kHeader) : line;
}

// Trailing line breaks are passed over first. In "a\nstopped\n" the last other character is at 8
// and the break before it at 1, so 8 - 1 = 7 characters are taken from 2. With a single line begin
// is npos, and end - begin wraps to end + 1, the full length. Empty input gives an empty string.
std::string lastMessage(const std::string& err) {
  auto end = err.find_last_not_of('\n');
  auto begin = err.rfind('\n', end);
  return message(err.substr(begin == std::string::npos ? 0 : begin + 1, end - begin));
}

// The sanitizer build checks for leaks after "stopped", on its way out, which takes longer.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kExitBound = 10s;
#else
constexpr auto kExitBound = 1s;
#endif

// Interrupts the client and expects "stopped" as its last line and status 0 within a second.
void expectOrderlyStop(Child& child) {
  // Callers first wait for a sign that the client is in the state under test; a signal sent sooner
  // would try an earlier state.
  child.signal(SIGINT);
  auto status = child.wait(kExitBound);
  EXPECT_EQ(status, 0) << child.output();
  // Checked after the exit, so nothing logged later can follow the line that is taken for the
  // last.
  EXPECT_EQ(lastMessage(child.output()), "stopped") << child.output();
}

TEST(ClientCommand, StartLineShowsTheBoundPortAndCompletedHub) {
  // Port 0 leaves the choice to the kernel, which keeps parallel runs apart and makes the line
  // prove that it shows the bound port, not the requested one. The hub is given without a port, so
  // the 443 in the expected text must come from its completion.
  Child child(clientArgs({"--hub", "127.0.0.1", "--listen", "127.0.0.1:0"}));
  ASSERT_TRUE(child.waitFor("\n", 5s));
  std::string err = child.output();
  std::string first = message(err.substr(0, err.find('\n')));
  const std::string before = "version 1.0.89: UDP 127.0.0.1:",
                    after = " <-> https://127.0.0.1:443/vell-tunnel";
  // Stops the test here, because the arithmetic below cuts the port out by the lengths of these
  // two parts.
  ASSERT_TRUE(first.starts_with(before) && first.ends_with(after)) << first;
  std::string port = first.substr(before.size(), first.size() - before.size() - after.size());
  EXPECT_GT(std::stoi(port), 0) << first;
  expectOrderlyStop(child);
}

// The proxy that the environment names for the hub, by scheme and address only, in the line after
// the start line; none when the client goes direct. The proxy refuses, so every run ends its first
// attempt at once.
TEST(ClientCommand, StartLinesNameTheProxyInUseWithoutItsCredentials) {
  test::AsioRunner runner;
  test::FakeProxy proxy(runner.ioc(), "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
  const std::string at = "127.0.0.1:" + std::to_string(proxy.port());
  test::HeldPort refusing;  // a loopback hub, which is never reached through a proxy
  const std::vector<std::string> unset = {"HTTPS_PROXY=", "https_proxy=", "NO_PROXY=", "no_proxy="};
  struct Case {
    const char* name;
    std::string hub;
    std::vector<std::string> env;
    std::string through;  // the hub as the proxy is asked for it; empty: the client goes direct
  };
  const Case cases[] = {
      {"credentials in HTTPS_PROXY",
       "hub.invalid",
       {"HTTPS_PROXY=http://alice:s3cret-pw@" + at},
       "hub.invalid:443"},
      {"a setting without a scheme in https_proxy",
       "hub.invalid:8443",
       {"https_proxy=alice:s3cret-pw@" + at},
       "hub.invalid:8443"},
      {"no proxy variable", refusing.address(), {}, ""},
      {"a proxy named, but a loopback hub", refusing.address(), {"HTTPS_PROXY=http://" + at}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = unset;
    env.insert(env.end(), c.env.begin(), c.env.end());
    const int before = proxy.accepted();
    Child child(clientArgs({"--hub", c.hub, "--listen", "127.0.0.1:0"}), env);
    ASSERT_TRUE(child.waitFor("(next try in 1s)\n", 5s)) << child.output();
    expectOrderlyStop(child);
    const std::string err = child.output();
    EXPECT_EQ(err.find("alice"), std::string::npos) << err;
    EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
    if (c.through.empty()) {
      EXPECT_EQ(err.find("proxy for"), std::string::npos) << err;
      EXPECT_EQ(proxy.accepted(), before);
      continue;
    }
    const size_t second = err.find('\n') + 1;
    EXPECT_EQ(message(err.substr(second, err.find('\n', second) - second)),
              "proxy for " + c.through + ": http://" + at)
        << err;
    EXPECT_TRUE(proxy.request().starts_with("CONNECT " + c.through + " ")) << err;
  }
}

TEST(ClientCommand, VerifiesTheHubWithTheCaBundleOrSslCertFile) {
  TestHub hub(testCerts().leaf);
  // Text before the first PEM block must not spoil the bundle.
  std::string ca = test::writeTempFile("bundle.pem", "junk\n" + testCerts().ca.certPem);
  {
    Child child(clientArgs({"--hub", hub.hub(), "--listen", "127.0.0.1:0", "--ca", ca}));
    EXPECT_TRUE(child.waitFor("connected to " + hub.hub() + " over TCP", 5s)) << child.output();
    expectOrderlyStop(child);
  }
  {
    // No --ca here: the trust has to come through the environment. The directory that does not
    // exist keeps certificates installed on the machine from playing a part.
    Child child(clientArgs({"--hub", hub.hub(), "--listen", "127.0.0.1:0"}),
                {"SSL_CERT_FILE=" + ca, "SSL_CERT_DIR=/nonexistent"});
    EXPECT_TRUE(child.waitFor("connected to " + hub.hub() + " over TCP", 5s)) << child.output();
    expectOrderlyStop(child);
  }
}

TEST(ClientCommand, InterruptStopsInEveryState) {
  {
    SCOPED_TRACE("connected");
    TestHub hub(testCerts().self);
    Child child(clientArgs({"--hub", hub.hub(), "--listen", "127.0.0.1:0", "--insecure"}));
    ASSERT_TRUE(child.waitFor("over TCP\n", 5s)) << child.output();
    expectOrderlyStop(child);
  }
  {
    SCOPED_TRACE("pausing");
    test::HeldPort refusing;
    Child child(clientArgs({"--hub", refusing.address(), "--listen", "127.0.0.1:0"}));
    ASSERT_TRUE(child.waitFor("(next try in 1s)", 5s)) << child.output();
    expectOrderlyStop(child);
  }
  {
    SCOPED_TRACE("name look-up hangs");
    test::DnsStub silent(test::DnsStub::Reply::Silent);
    Child child(clientArgs({"--hub", "hub.test", "--listen", "127.0.0.1:0"}),
                {"VELL_DNS_SERVERS=" + silent.server()});
    ASSERT_TRUE(test::eventually([&] { return silent.queries() > 0; })) << child.output();
    expectOrderlyStop(child);
  }
  {
    SCOPED_TRACE("handshake hangs");
    TestHub hub(testCerts().self, HubBehaviour::at(HubBehaviour::kHangHandshake));
    Child child(clientArgs({"--hub", hub.hub(), "--listen", "127.0.0.1:0"}));
    ASSERT_TRUE(hub.waitSpoken(1));
    expectOrderlyStop(child);
  }
}

// The machine's own resolver configuration, with its name server hanging: in a mount and network
// namespace of its own the client reads a resolv.conf naming a server on 127.0.0.1:53 that reads
// queries and never answers, and a stop still ends it at once.
TEST(ClientCommand, InterruptEndsALookUpOfTheSystemsResolverThatHangs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount and network namespace";
  std::string conf = test::writeTempFile("resolv.conf", "nameserver 127.0.0.1\n");
  // The server ends once its parent, the client, has gone.
  const std::string server =
      "import os, socket\n"
      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "s.bind(('127.0.0.1', 53)); s.settimeout(0.1); parent = os.getppid()\n"
      "while os.getppid() == parent:\n"
      "    try: s.recv(512); print('query', flush=True)\n"
      "    except OSError: pass\n";
  const std::string script =
      "ip link set lo up && mount --bind \"$1\" /etc/resolv.conf || exit 77\n"
      "python3 -c \"$2\" &\n"
      "exec \"$3\" client --hub hub.test --listen 127.0.0.1:0\n";
  Child child(
      {"/usr/bin/unshare", "-mn", "/bin/sh", "-c", script, "sh", conf, server, VELL_BINARY});
  if (!child.waitFor("query\n", 5s)) {
    if (child.wait(1s) == 77) GTEST_SKIP() << "no namespace here: " << child.output();
    FAIL() << "the client asked nothing: " << child.output();
  }
  expectOrderlyStop(child);
}

TEST(ClientCommand, FallbackLineOnceAcrossReconnections) {
  TestHub hub(testCerts().self);
  Child child(clientArgs({"--hub", hub.hub(), "--listen", "127.0.0.1:0", "--insecure-fallback"}));
  ASSERT_TRUE(child.waitFor("over TCP\n", 5s)) << child.output();
  hub.closeAll();
  // Three connections make up the story: the one whose verification fails, the fallback, and the
  // reconnection after closeAll.
  ASSERT_TRUE(hub.waitAccepted(3));
  ASSERT_TRUE(child.waitFor("ended: EOF\n", 5s)) << child.output();
  // The next connection comes a second later and verifies nothing.
  std::string connected = "connected to " + hub.hub() + " over TCP";
  // Counts every place where s begins; the search resumes one character after each hit.
  auto count = [](const std::string& text, const std::string& s) {
    size_t n = 0;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) ++n;
    return n;
  };
  // Two connected lines are expected from three connections, since the first one failed its
  // verification.
  EXPECT_TRUE(
      child.waitUntil([&](const std::string& err) { return count(err, connected) == 2; }, 3s))
      << child.output();
  expectOrderlyStop(child);
  // Counted after the stop, over the full output: a second warning at the reconnection would make
  // this 2.
  EXPECT_EQ(count(child.output(), "could not be verified"), 1u);
}

}  // namespace
}  // namespace vell
