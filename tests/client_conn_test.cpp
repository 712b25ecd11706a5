// The client's way to the hub: the upgrade request, the answers it accepts, certificates and
// the fallback, and how the stop and the time limit end an attempt.
#include "client/client.hpp"
#include "client/hub_stream.hpp"
#include "support/certs.hpp"
#include "support/client_fixture.hpp"
#include "support/files.hpp"
#include "support/proxy_harness.hpp"
#include "support/sockets.hpp"
#include "support/test_hub.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vell {

namespace net = boost::asio;
namespace {

using namespace std::chrono_literals;
using test::HubBehaviour;
using test::testCerts;
using test::TestHub;

// Runs a Client against test hubs, a silent proxy and a blocked listener, and checks what it
// sends, which answers and certificates it accepts, and the error text or kind when an attempt
// fails. The first tests check only the strings built from the hub's name. The HubConnTest
// fixtures bind the client, point client.Hub at a hub with a chosen behaviour and call connect(),
// which yields either a connection for the test to close or an error read through errorOf. The
// stop and time limit tests first hold an attempt at one step, and the last test counts
// certificates in PEM text without a client.
TEST(UpgradeRequest, HostValueFollowsServerNameAndPort) {
  struct Case {
    std::string hub, serverName, tlsName, host;
  };
  const Case cases[] = {
      {"192.0.2.7:443", "", "192.0.2.7", "192.0.2.7"},
      {"192.0.2.7:444", "", "192.0.2.7", "192.0.2.7:444"},
      {"192.0.2.7:444", "hub.example", "hub.example", "hub.example:444"},
      {"[2001:db8::7]:444", "", "2001:db8::7", "[2001:db8::7]:444"},
      {"[2001:db8::7]:443", "", "2001:db8::7", "[2001:db8::7]"},
      {"hub.example", "", "hub.example", "hub.example"},
  };
  for (const auto& c : cases) {
    Client client;
    client.Hub = c.hub;
    client.ServerName = c.serverName;
    EXPECT_EQ(client.serverName(), c.tlsName) << c.hub;
    EXPECT_EQ(client.upgradeRequest(),
              "GET /vell-tunnel HTTP/1.1\r\nHost: " + c.host +
                  "\r\nConnection: Upgrade\r\nUpgrade: vell-wg/1\r\nUser-Agent: "
                  "vell-ducto/1.0.89\r\n\r\n")
        << c.hub;
  }
  Client client;
  client.Hub = "192.0.2.7:443";
  EXPECT_EQ(client.upgradeRequest().size(), 118u);
}

TEST(HubCompletion, AddsPort443OnlyWhereThereIsNone) {
  const std::pair<std::string, std::string> cases[] = {
      {"192.0.2.7", "192.0.2.7:443"},         {"192.0.2.7:444", "192.0.2.7:444"},
      {"[192.0.2.7]", "192.0.2.7:443"},       {"2001:db8::7", "[2001:db8::7]:443"},
      {"[2001:db8::7]", "[2001:db8::7]:443"}, {"[2001:db8::7]:444", "[2001:db8::7]:444"},
      {"192.0.2.7:", "192.0.2.7:"},           {"hub.example", "hub.example:443"},
      {"[[hub.example]]", "hub.example:443"},
  };
  for (const auto& [given, want] : cases) EXPECT_EQ(completeHub(given), want) << given;
}

// gtest builds a new fixture object for each test, so settings made on the client, and a fallback
// it remembers, do not carry over into the next test.
class HubConnTest : public ::testing::Test, public test::ClientFixture {
 protected:
  // Bind returns an error that reads as true on failure, so false means success. Each attempt in
  // these tests is made after a Bind.
  void bindTo(const TestHub& hub) {
    client.Hub = hub.hub();
    ASSERT_FALSE(client.Bind(executor()));
  }
  // The pool holds the test CA and nothing else, so a certificate verified against it is judged by
  // that CA alone. The count of 1 shows that the CA was really added.
  CertPool caPool() {
    CertPool pool(X509_STORE_new(), X509_STORE_free);
    EXPECT_EQ(addPemCertificates(pool.get(), testCerts().ca.certPem), 1);
    return pool;
  }
};

// Acceptance rests on status 101 and on an Upgrade header naming vell-wg/1 in either case. The
// reason phrase, HTTP/1.0, a missing Connection header and a second Upgrade header after the right
// one do not matter. A refusal quotes the status and reason, even when the status is 101.
TEST_F(HubConnTest, AnswersAcceptedAndRefused) {
  const std::string refusedTail =
      " to the upgrade, not 101 vell-wg/1 (is this hub's software new "
      "enough?)";
  struct Case {
    HubBehaviour behaviour;
    std::string error;  // empty: accepted
  };
  auto answer = [](std::string a) { return HubBehaviour{HubBehaviour::kEcho, std::move(a), ""}; };
  const Case cases[] = {
      {answer(std::string(kSwitchAnswer)), ""},
      {answer("HTTP/1.1 101 Go Ahead\r\nUpgrade: VELL-WG/1\r\n\r\n"), ""},
      {answer("HTTP/1.0 101 Switching Protocols\r\nupgrade: vell-wg/1\r\nUpgrade: other\r\n\r\n"),
       ""},
      {answer("HTTP/1.1 101 Switching Protocols\r\nUpgrade: vell-wg/2\r\n\r\n"),
       "the hub answered 101 Switching Protocols" + refusedTail},
      {answer("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n\r\n"),
       "the hub answered 101 Switching Protocols" + refusedTail},
      {answer("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n"),
       "the hub answered 503 Service Unavailable" + refusedTail},
      {answer("HTTP/1.1 426 Upgrade Required\r\nContent-Length: 0\r\n\r\n"),
       "the hub answered 426 Upgrade Required" + refusedTail},
      {answer("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"),
       "the hub answered 404 Not Found" + refusedTail},
      {HubBehaviour::at(HubBehaviour::kCloseAtRequest), "no HTTP answer to the upgrade: EOF"},
      {answer("SSH-2.0-OpenSSH\r\n\r\n"), "no HTTP answer to the upgrade: bad version"},
  };
  // One Bind serves all cases; only client.Hub changes between them. The hubs are self-signed, so
  // Insecure keeps the certificate from ending an attempt before the answer is read.
  ASSERT_FALSE(client.Bind(executor()));
  client.Insecure = true;
  for (const auto& c : cases) {
    TestHub hub(testCerts().self, c.behaviour);
    client.Hub = hub.hub();
    HubConn conn = connect();
    EXPECT_EQ(errorOf(conn).text(), c.error) << c.behaviour.answer;
    // A refused upgrade must leave no connection behind, and an accepted one must carry no error.
    EXPECT_EQ(!conn, !c.error.empty());
    // Exactly one request per case shows that connect() does not ask again after a refusal.
    ASSERT_EQ(hub.requests().size(), 1u);
    EXPECT_EQ(hub.requests()[0], client.upgradeRequest());
    if (conn) (*conn)->close();
  }
}

TEST_F(HubConnTest, HubThatNeverAnswersTimesOutWithinTheAttempt) {
  TestHub hub(testCerts().self, HubBehaviour::at(HubBehaviour::kHangAnswer));
  bindTo(hub);
  client.Insecure = true;
  // Long enough for the handshake and the request, however slow the build.
  client.AttemptTimeout = 300ms * test::kSlowdown;
  auto began = std::chrono::steady_clock::now();
  HubConn conn = connect();
  // The limit strikes while the answer is being read, so the text names that step. In a hanging
  // handshake the same limit gives "context deadline exceeded" instead.
  EXPECT_EQ(errorOf(conn).text(), "no HTTP answer to the upgrade: i/o timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s * test::kSlowdown);
}

TEST_F(HubConnTest, FrameInTheAnswersRecordIsReadFirst) {
  HubBehaviour b;
  // The length 7 is needed because the first byte is zero, and a plain C string would end there.
  // The literal is split because "\x03abc" would be read as one long hex escape. The bytes are a
  // two-byte length of 3, "abc", and two more zero bytes.
  b.afterAnswer = std::string(
      "\x00\x03"
      "abc\x00\x00",
      7);
  TestHub hub(testCerts().self, b);
  bindTo(hub);
  client.Insecure = true;
  HubConn conn = connect();
  ASSERT_FALSE(errorOf(conn)) << errorOf(conn).text();
  // These bytes came in with the answer and have already left the stream. If connect() dropped
  // them, the first frame would be lost, so all seven must still be in the buffer.
  EXPECT_EQ((*conn)->buffer().size(), 7u);
  std::promise<std::string> got;
  net::co_spawn(
      client.strand(),
      [&]() -> net::awaitable<void> {
        uint8_t buf[kMaxDatagram];
        // The reader is given the buffer as well as the stream, since the frame is already in the
        // buffer and a read from the stream alone would not find it.
        auto reader = ownedReader((*conn)->io(), (*conn)->buffer());
        auto [ec, n] = co_await readFrame(reader, buf);
        got.set_value(ec ? ec.message() : std::string(reinterpret_cast<char*>(buf), n));
      },
      [](std::exception_ptr e) {
        // Without the rethrow an exception in the coroutine would go unseen, and the test would
        // wait for ever on a promise that nobody fulfils.
        if (e) std::rethrow_exception(e);
      });
  EXPECT_EQ(got.get_future().get(), "abc");
  (*conn)->close();
}

// Where trust comes from: a pool with the test CA, a file named by SSL_CERT_FILE, the system's
// roots as they stand, or no verification at all.
enum class Verify { kRootCAs, kCertFileEnv, kSystem, kInsecure };

// One hub certificate, one source of trust and the outcome. caSigned chooses between the leaf
// signed by the test CA and a self-signed certificate; an empty serverName leaves the host part of
// Hub as the name to check.
struct CertCase {
  const char* name;
  bool caSigned;
  Verify verify;
  std::string serverName;
  std::optional<errc> kind;  // nothing: connects
};

class CertTest : public HubConnTest, public ::testing::WithParamInterface<CertCase> {};

TEST_P(CertTest, VerifiesOrFailsByKind) {
  const CertCase& c = GetParam();
  TestHub hub(c.caSigned ? testCerts().leaf : testCerts().self);
  bindTo(hub);
  client.ServerName = c.serverName;
  if (c.verify == Verify::kRootCAs) client.RootCAs = caPool();
  if (c.verify == Verify::kInsecure) client.Insecure = true;
  // The system's roots honour SSL_CERT_FILE; without it they do not know the test CA.
  std::string caFile = test::writeTempFile("ca.pem", testCerts().ca.certPem);
  // The variable belongs to the whole process, so it is set just before the attempt and removed
  // right after it, ahead of any return, to keep it from later tests.
  if (c.verify == Verify::kCertFileEnv) setenv("SSL_CERT_FILE", caFile.c_str(), 1);
  HubConn conn = connect();
  unsetenv("SSL_CERT_FILE");
  if (!c.kind) {
    EXPECT_FALSE(errorOf(conn)) << errorOf(conn).text();
    ASSERT_TRUE(conn);
    (*conn)->close();
    return;
  }
  // Both the family and the exact kind are checked, so a wrong name reported as an unknown
  // authority would fail here.
  EXPECT_TRUE(isCertError(errorOf(conn))) << errorOf(conn).text();
  EXPECT_TRUE(errorOf(conn).is(*c.kind)) << errorOf(conn).text();
}

// The leaf passes under the hub's own address and as localhost. WrongName and WrongIp change
// nothing but the name asked for, so they must fail by name and not by authority. The case name
// becomes part of the test's name, where gtest takes only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Certificates, CertTest,
    ::testing::Values(
        CertCase{"CaSignedViaRootCAs", true, Verify::kRootCAs, "", std::nullopt},
        CertCase{"CaSignedViaLocalhost", true, Verify::kRootCAs, "localhost", std::nullopt},
        CertCase{"CaSignedViaCertFile", true, Verify::kCertFileEnv, "", std::nullopt},
        CertCase{"CaSignedUnknownToSystem", true, Verify::kSystem, "",
                 errc::cert_unknown_authority},
        CertCase{"SelfSigned", false, Verify::kRootCAs, "", errc::cert_unknown_authority},
        CertCase{"SelfSignedInsecure", false, Verify::kInsecure, "", std::nullopt},
        CertCase{"WrongName", true, Verify::kRootCAs, "wrong.example", errc::cert_name_mismatch},
        CertCase{"WrongIp", true, Verify::kRootCAs, "127.0.0.2", errc::cert_name_mismatch}),
    [](const auto& info) { return std::string(info.param.name); });

// The hub's certificate against the system's security policy and the name check: verified
// against the test CA, each failure has its kind; --insecure and --insecure-fallback skip the
// verification, but a key too weak for the policy is refused all the same. (A signature that is
// not verified is not relied on, whatever its digest.)
struct PolicyCase {
  const char* name;
  // Cases set only the fields they change; the others keep the defaults of LeafShape, so {} is the
  // ordinary leaf.
  test::LeafShape leaf;
  std::optional<errc> verified;  // nothing: connects
  bool weakKey = false;          // refused without verification too
  // Set for the 512-bit key alone. Such a key cannot sign a TLS 1.3 handshake: RSA-PSS with
  // SHA-256 needs 32 + 32 + 2 = 66 bytes, and the modulus has 64.
  bool tls12 = false;
};

// gtest finds this by argument type and prints the name; otherwise it would dump the bytes of the
// struct in its messages.
void PrintTo(const PolicyCase& c, std::ostream* os) {
  *os << c.name;
}

class CertPolicyTest : public HubConnTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(CertPolicyTest, VerdictWithAndWithoutVerification) {
  const PolicyCase& c = GetParam();
  HubBehaviour behaviour;
  behaviour.tls12 = c.tls12;
  TestHub hub(test::makeLeaf(testCerts(), c.leaf), behaviour);
  bindTo(hub);
  client.ServerName = "localhost";
  client.RootCAs = caPool();
  // Each call is a complete new attempt under the settings of that moment. It closes a connection
  // that succeeded and returns the error, which is empty on success.
  auto verdict = [&] {
    HubConn conn = connect();
    if (conn) (*conn)->close();
    return errorOf(conn);
  };
  // This has to come before the loop: a client that has once fallen back stays unverified, and a
  // later attempt would no longer show the verdict of verification.
  Error verified = verdict();
  if (c.verified) {
    EXPECT_TRUE(verified.is(*c.verified)) << verified.text();
  } else {
    EXPECT_FALSE(verified) << verified.text();
  }
  // Each flag is tried alone and cleared again. InsecureFallback comes last, because its effect on
  // the client outlasts the flag.
  for (bool* skip : {&client.Insecure, &client.InsecureFallback}) {
    *skip = true;
    Error err = verdict();
    *skip = false;
    EXPECT_EQ(bool(err), c.weakKey) << err.text();
    if (c.weakKey) {
      EXPECT_TRUE(err.is(errc::cert_invalid)) << err.text();
    }
  }
}

// Only the RSA keys of 512 and 1024 bits set weakKey and fail even without verification; 2048 bits
// pass. An empty san shows that a name in the subject's CN does not count. Expired was valid from
// two days ago until one day ago.
INSTANTIATE_TEST_SUITE_P(
    Policy, CertPolicyTest,
    ::testing::Values(PolicyCase{"Good", {}, std::nullopt},
                      PolicyCase{"GoodRsa", {.rsaBits = 2048}, std::nullopt},
                      PolicyCase{"Rsa512", {.rsaBits = 512}, errc::cert_invalid, true, true},
                      PolicyCase{"Rsa1024", {.rsaBits = 1024}, errc::cert_invalid, true},
                      PolicyCase{"Sha1Signature", {.sha1 = true}, errc::cert_invalid},
                      PolicyCase{"NameOnlyInSubjectCn", {.san = ""}, errc::cert_name_mismatch},
                      PolicyCase{"WrongName",
                                 {.cn = "other.example", .san = "DNS:other.example"},
                                 errc::cert_name_mismatch},
                      PolicyCase{"Expired",
                                 {.fromSeconds = -2 * 86400, .toSeconds = -86400},
                                 errc::cert_invalid}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HubConnTest, FallbackHappensOnceAndStays) {
  TestHub hub(testCerts().self);
  bindTo(hub);
  client.InsecureFallback = true;
  for (int i = 0; i < 2; ++i) {
    HubConn conn = connect();
    ASSERT_FALSE(errorOf(conn)) << errorOf(conn).text();
    (*conn)->close();
  }
  EXPECT_TRUE(client.unverified());
  EXPECT_EQ(hub.accepted(), 3);  // the failed verification, the fallback, the later connect
  // Two connects went through unverified, yet one line is wanted: the warning belongs to the
  // switch, not to each attempt.
  auto logged = lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(
      logged[0].starts_with("the certificate of " + client.Hub + " could not be verified ("))
      << logged[0];
  EXPECT_TRUE(
      logged[0].ends_with("); connecting without verifying it -- the tunnel inside is still "
                          "encrypted and checked against the hub's key"))
      << logged[0];
}

// A refused TCP connection says nothing about the certificate, so the client must report it as it
// is, keep verifying and log no warning.
TEST_F(HubConnTest, FallbackNeverFollowsOtherFailures) {
  test::HeldPort refusing;
  client.Hub = refusing.address();
  ASSERT_FALSE(client.Bind(executor()));
  client.InsecureFallback = true;
  HubConn conn = connect();
  EXPECT_TRUE(errorOf(conn).is(net::error::connection_refused)) << errorOf(conn).text();
  EXPECT_FALSE(isCertError(errorOf(conn)));
  EXPECT_FALSE(client.unverified());
  EXPECT_TRUE(lines().empty());
}

// A TCP connect that hangs: a listener whose backlog of one is taken drops every later SYN.
struct FullListener {
  explicit FullListener(net::io_context& ioc) : acceptor(ioc), filler(ioc) {
    acceptor.open(net::ip::tcp::v4());
    acceptor.bind({net::ip::address_v4::loopback(), 0});
    // On Linux a backlog of 0 still holds one finished connection. The filler takes that place and
    // is never accepted, so it has to stay open as long as the listener is in use.
    acceptor.listen(0);
    filler.connect(acceptor.local_endpoint());
  }
  uint16_t port() const { return acceptor.local_endpoint().port(); }
  // Whether a connection to the port is sending its SYN (the kernel's table, state 02).
  bool connecting() const {
    std::ifstream tcp("/proc/net/tcp");
    char want[8];
    // The table shows ports as four upper-case hex digits, so port 51820 is looked up as ":CA6C".
    std::snprintf(want, sizeof want, ":%04X", unsigned(port()));
    for (std::string line; std::getline(tcp, line);) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      // The remote column is compared because the connecting socket has the listener as its peer.
      // The filler's row ends in the same port but is in the established state, so the state has
      // to be checked as well.
      if (remote.ends_with(want) && state == "02") return true;
    }
    return false;
  }
  net::ip::tcp::acceptor acceptor;
  net::ip::tcp::socket filler;
};

// Whichever step an attempt waits in, the stop ends it at once, with "context canceled"; a
// standing tunnel ends with Run.
TEST_F(HubConnTest, StopEndsEveryStepOfAnAttemptAtOnce) {
  // The listener and the proxy run on a context apart from the client's. It is declared before
  // them so that it is destroyed after them.
  test::AsioRunner neighbours;
  FullListener tcp(neighbours.ioc());
  test::FakeProxy silentProxy(neighbours.ioc(), "");
  TestHub hangsHandshake(testCerts().self, HubBehaviour::at(HubBehaviour::kHangHandshake));
  TestHub hangsAnswer(testCerts().self, HubBehaviour::at(HubBehaviour::kHangAnswer));
  TestHub echoes(testCerts().self);
  ASSERT_FALSE(client.Bind(executor()));
  client.Insecure = true;
  auto at = [](uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
  struct Case {
    const char* step;
    std::string hub;
    bool viaProxy;
    // Tells when the attempt has come to the step, so that the stop lands there and not in an
    // earlier one.
    std::function<bool()> reached;
  };
  const Case cases[] = {
      {"TCP", at(tcp.port()), false, [&] { return tcp.connecting(); }},
      {"proxy CONNECT", hangsHandshake.hub(), true, [&] { return !silentProxy.request().empty(); }},
      {"TLS", hangsHandshake.hub(), false, [&] { return hangsHandshake.waitSpoken(1, 0ms); }},
      {"answer", hangsAnswer.hub(), false, [&] { return hangsAnswer.requests().size() == 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    // A cancelled context stays cancelled, so each case needs a new one.
    stop = Context::background(executor());
    client.Hub = c.hub;
    // The client is shared by all cases; without this the TLS and answer cases would still go
    // through the silent proxy.
    client.Proxy = nullptr;
    if (c.viaProxy)
      client.Proxy = [port = silentProxy.port()](const std::string&) {
        ProxyURL p;
        p.scheme = "http";
        p.host = "127.0.0.1:" + std::to_string(port);
        return ErrorOr<std::optional<ProxyURL>>(p);
      };
    // The attempt runs on the client's strand while this thread watches for the step and then
    // cancels.
    auto attempt = net::co_spawn(client.strand(), client.connect(stop), net::use_future);
    ASSERT_TRUE(test::eventually(c.reached));
    stop.cancel();
    // Checked before get(), which would block without limit if the stop had not ended the attempt.
    ASSERT_EQ(attempt.wait_for(1s * test::kSlowdown), std::future_status::ready);
    auto text = errorOf(attempt.get()).text();
    // Only the end is compared, because a step may put its own words in front of the cause.
    EXPECT_TRUE(text.ends_with("context canceled")) << text;
  }

  stop = Context::background(executor());
  client.Hub = echoes.hub();
  client.Proxy = nullptr;
  startRun();
  // The first logged line is the sign that the tunnel stands, so the stop below meets a running
  // relay and not an attempt.
  ASSERT_TRUE(waitLines([](const auto& l) { return !l.empty(); }));
  EXPECT_TRUE(stopRun(1s * test::kSlowdown)) << "relay";
  // The whole log is compared: stopping a standing tunnel must add no line about a lost
  // connection.
  EXPECT_EQ(lines(), std::vector<std::string>{"connected to " + echoes.hub() + " over TCP"});
}

TEST_F(HubConnTest, AttemptLimitEndsAHangingHandshake) {
  TestHub hub(testCerts().self, HubBehaviour::at(HubBehaviour::kHangHandshake));
  bindTo(hub);
  client.AttemptTimeout = 200ms;
  HubConn conn = connect();
  EXPECT_EQ(errorOf(conn).text(), "context deadline exceeded");
}

// The result is the number of certificates added to the pool. Other text, keys and blocks that do
// not count are passed over without ending the search, so a key, a corrupt block and a good
// certificate give 1.
TEST(CaBundle, OnlyCleanCertificateBlocksCount) {
  const auto& certs = testCerts();
  std::string withHeaders = certs.ca.certPem;
  // Goes in right after the BEGIN line, where PEM headers stand; the certificate itself is
  // unchanged, yet the block must not count.
  withHeaders.insert(withHeaders.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
  std::string corrupt = certs.ca.certPem;
  // Flips one bit in the tenth character of the base64 body. The BEGIN and END lines stay whole,
  // so the block is found but its contents are refused.
  corrupt[corrupt.find('\n') + 10] ^= 1;
  const std::pair<std::string, int> cases[] = {
      {"", 0},
      {certs.ca.keyPem, 0},
      {withHeaders, 0},
      {corrupt, 0},
      {"text before\n" + certs.ca.certPem + "between\n" + certs.leaf.certPem, 2},
      {certs.ca.keyPem + corrupt + certs.self.certPem, 1},
      // A block that does not decode is passed over; the search goes on after it.
      {"-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n" + certs.leaf.certPem, 1},
      {certs.ca.certPem + "-----BEGIN CERTIFICATE-----\nMIIB\n", 1},
      {"-----BEGIN TRUSTED CERTIFICATE-----\n" +
           certs.ca.certPem.substr(
               certs.ca.certPem.find('\n') + 1,
               certs.ca.certPem.find("-----END") - certs.ca.certPem.find('\n') - 1) +
           "-----END TRUSTED CERTIFICATE-----\n",
       0},
  };
  for (const auto& [pem, want] : cases) {
    // A new store for each case keeps the certificates of one text out of the next.
    CertPool pool(X509_STORE_new(), X509_STORE_free);
    EXPECT_EQ(addPemCertificates(pool.get(), pem), want) << pem;
  }
}

}  // namespace
}  // namespace vell
