// The client's judgement of the machine's network: scripted kernel events and ways against the
// connection that stands, or against the way between connections, and the clocks; the way out
// under a full tunnel's policy rules from scripted routes; the kernel's messages as the reader
// parses them; and a hub name that stops resolving, reached at the address it last had.
#include "client/net_watch.hpp"
#include "client/uplink.hpp"
#include "net/rtnetlink.hpp"
#include "support/asio_runner.hpp"
#include "support/dns_stub.hpp"
#include "support/process.hpp"

#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <cstring>

namespace vell {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using net::ip::make_address;

const auto kHub = make_address("203.0.113.10");
const auto kOwn = make_address("192.168.1.20");
const auto kOther = make_address("10.1.0.7");

NetEvent ev(NetEvent::Kind k, int ifindex = 0, const char* address = nullptr, bool up = false) {
  NetEvent e;
  e.kind = k;
  e.ifindex = ifindex;
  if (address) e.address = make_address(address);
  e.linkUp = up;
  return e;
}

// The kernel as a script: the way a connection to the hub would take now, and the time slept.
struct Script {
  ErrorOr<std::optional<Way>> way = std::optional<Way>(Way{2, kOwn, false});
  Duration slept{};
  NetFacts facts() {
    return {[this](const net::ip::address&) { return way; }, [this] { return slept; }};
  }
};

TEST(NetWatch, AConnectionEndsOnlyWhenItsWayChanges) {
  const Way conn{2, kOwn, false};
  struct Case {
    const char* what;
    std::vector<NetEvent> events;
    ErrorOr<std::optional<Way>> now;
    NetChange want;
  };
  const std::optional<Way> same = conn;
  const Case cases[] = {
      {"another address goes",
       {ev(NetEvent::AddressRemoved, 2, "192.168.1.21")},
       same,
       NetChange::None},
      {"its own address goes",
       {ev(NetEvent::AddressRemoved, 2, "192.168.1.20")},
       same,
       NetChange::Network},
      {"its link loses carrier",
       {ev(NetEvent::LinkChanged, 2, nullptr, false)},
       same,
       NetChange::Network},
      {"its link is removed", {ev(NetEvent::LinkRemoved, 2)}, same, NetChange::Network},
      {"another link goes down",
       {ev(NetEvent::LinkChanged, 3, nullptr, false)},
       same,
       NetChange::None},
      {"its link comes up again",
       {ev(NetEvent::LinkChanged, 2, nullptr, true)},
       same,
       NetChange::None},
      {"a route elsewhere", {ev(NetEvent::RouteAdded, 3)}, same, NetChange::None},
      {"the route to the hub leaves by another link",
       {ev(NetEvent::RouteAdded, 3)},
       std::optional<Way>(Way{3, kOther, false}),
       NetChange::Network},
      {"the route to the hub leaves from another source",
       {ev(NetEvent::RouteRemoved, 2)},
       std::optional<Way>(Way{2, kOther, false}),
       NetChange::Network},
      {"the hub is unreachable now",
       {ev(NetEvent::RouteRemoved, 2)},
       std::optional<Way>(),
       NetChange::Network},
      {"a full tunnel's rules appear under an unbound connection",
       {ev(NetEvent::RuleChanged)},
       std::optional<Way>(Way{2, kOwn, true}),
       NetChange::Network},
      {"the kernel does not answer the question",
       {ev(NetEvent::RouteAdded, 3)},
       Error(std::string("no answer")),
       NetChange::None},
      {"announcements were lost, the way stands", {ev(NetEvent::Lost)}, same, NetChange::None},
      {"announcements were lost, the way moved",
       {ev(NetEvent::Lost)},
       std::optional<Way>(Way{4, kOther, false}),
       NetChange::Network},
  };
  for (const Case& c : cases) {
    Script kernel;
    NetWatch watch(kernel.facts());
    watch.follow(kHub, conn);
    kernel.way = c.now;
    EXPECT_EQ(watch.judge(c.events), c.want) << c.what;
  }
}

TEST(NetWatch, ABoundConnectionOutlivesTheFullTunnelsEnd) {
  Script kernel;
  kernel.way = std::optional<Way>(Way{2, kOwn, true});
  NetWatch watch(kernel.facts());
  watch.follow(kHub, Way{2, kOwn, true});
  // wg-quick down: the rules go, the main table's way is the one the connection is bound to.
  kernel.way = std::optional<Way>(Way{2, kOwn, false});
  EXPECT_EQ(watch.judge(std::vector{ev(NetEvent::RuleChanged)}), NetChange::None);
}

TEST(NetWatch, AChangeIsReportedOnceAndLaterEventsAreMeasuredFromIt) {
  Script kernel;
  NetWatch watch(kernel.facts());
  watch.follow(kHub, Way{2, kOwn, false});
  kernel.way = std::optional<Way>(Way{3, kOther, false});
  const std::vector events{ev(NetEvent::RouteAdded, 3), ev(NetEvent::AddressAdded, 3, "10.1.0.7")};
  EXPECT_EQ(watch.judge(events), NetChange::Network);
  EXPECT_EQ(watch.judge(events), NetChange::None);
}

TEST(NetWatch, BetweenConnectionsAWayThatAppearsOrMovesCounts) {
  Script kernel;
  kernel.way = std::optional<Way>();  // the last try found no way to the hub
  NetWatch watch(kernel.facts());
  watch.between(kHub);
  const std::vector route{ev(NetEvent::RouteAdded, 5)};
  EXPECT_EQ(watch.judge(route), NetChange::None) << "still no way";
  kernel.way = std::optional<Way>(Way{5, kOther, false});
  EXPECT_EQ(watch.judge(route), NetChange::Network) << "a way appeared";
  EXPECT_EQ(watch.judge(route), NetChange::None) << "the same way again";
  kernel.way = std::optional<Way>(Way{2, kOwn, false});
  EXPECT_EQ(watch.judge(route), NetChange::Network) << "the way moved";
  kernel.way = std::optional<Way>();
  EXPECT_EQ(watch.judge(route), NetChange::None) << "a way that vanished leaves nothing to try";
}

TEST(NetWatch, WithNoAddressKnownANetworkComingUpCounts) {
  Script kernel;
  NetWatch watch(kernel.facts());
  watch.between(std::nullopt);
  EXPECT_EQ(watch.judge(std::vector{ev(NetEvent::LinkChanged, 2, nullptr, false)}),
            NetChange::None);
  EXPECT_EQ(watch.judge(std::vector{ev(NetEvent::AddressRemoved, 2, "192.168.1.20")}),
            NetChange::None);
  EXPECT_EQ(watch.judge(std::vector{ev(NetEvent::AddressAdded, 2, "192.168.1.20")}),
            NetChange::Network);
  EXPECT_EQ(watch.judge(std::vector{ev(NetEvent::LinkChanged, 2, nullptr, true)}),
            NetChange::Network);
}

TEST(NetWatch, TheMachineSleptWhenBootTimeRanAheadOfMonotonicTime) {
  Script kernel;
  kernel.slept = 40s;  // slept before the client started: not a change
  NetWatch watch(kernel.facts());
  watch.follow(kHub, Way{2, kOwn, false});
  EXPECT_EQ(watch.judgeClocks(), NetChange::None);
  kernel.slept += 3ms;  // the two readings drift by little
  EXPECT_EQ(watch.judgeClocks(), NetChange::None);
  kernel.slept += 200s;
  EXPECT_EQ(watch.judgeClocks(), NetChange::Sleep);
  EXPECT_EQ(watch.judgeClocks(), NetChange::None) << "reported once";
  // Also at the first network event after a resume that the clock's wake-up missed.
  kernel.slept += 5s;
  EXPECT_EQ(watch.judge(std::vector{ev(NetEvent::RouteAdded, 9)}), NetChange::Sleep);
}

// The way out from scripted routes: the wg-quick full tunnel's policy table sends the hub into
// the tunnel's interface (7), while the main table leaves by the uplink (2).
TEST(Uplink, AFullTunnelsRoutesAreBypassedByBindingToTheMainTablesInterface) {
  struct Case {
    const char* what;
    std::optional<RouteFact> route, main, bound;
    std::optional<Way> want;
  };
  const RouteFact uplink{2, kOwn, kMainTable};
  const RouteFact tunnel{7, make_address("10.8.0.2"), 51820};
  const RouteFact boundUplink{2, kOwn, kMainTable};
  const Case cases[] = {
      {"the main table's route", uplink, uplink, std::nullopt, Way{2, kOwn, false}},
      {"a full tunnel", tunnel, RouteFact{2, std::nullopt, kMainTable}, boundUplink,
       Way{2, kOwn, true}},
      {"policy routing that the main table agrees with", RouteFact{2, kOwn, 100}, uplink,
       std::nullopt, Way{2, kOwn, false}},
      {"a full tunnel with no route in the main table", tunnel, std::nullopt, std::nullopt,
       Way{7, make_address("10.8.0.2"), false}},
      {"the machine's own address", RouteFact{1, kOwn, kLocalTable}, uplink, std::nullopt,
       Way{1, kOwn, false}},
      {"no way at all", std::nullopt, uplink, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    RouteFacts kernel;
    kernel.routeTo = [&](const net::ip::address&, int oif) -> ErrorOr<std::optional<RouteFact>> {
      return oif ? c.bound : c.route;
    };
    kernel.mainRouteTo = [&](const net::ip::address&) -> ErrorOr<std::optional<RouteFact>> {
      return c.main;
    };
    auto way = wayOut(kernel, kHub);
    ASSERT_TRUE(way) << c.what;
    EXPECT_EQ(*way, c.want) << c.what;
  }
}

// The kernel's own messages, as one datagram of announcements holds them.
TEST(NetEvents, AnnouncementsParseIntoEvents) {
  alignas(nlmsghdr) char buf[512]{};
  size_t len = 0;
  auto message = [&](uint16_t type, const void* body, size_t bodyLen) -> nlmsghdr* {
    auto* h = reinterpret_cast<nlmsghdr*>(buf + len);
    h->nlmsg_type = type;
    h->nlmsg_len = NLMSG_LENGTH(bodyLen);
    std::memcpy(NLMSG_DATA(h), body, bodyLen);
    len += NLMSG_ALIGN(h->nlmsg_len);
    return h;
  };
  auto attr = [&](nlmsghdr* h, uint16_t type, const void* data, size_t n) {
    auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(h) + NLMSG_ALIGN(h->nlmsg_len));
    a->rta_type = type;
    a->rta_len = static_cast<uint16_t>(RTA_LENGTH(n));
    std::memcpy(RTA_DATA(a), data, n);
    h->nlmsg_len = NLMSG_ALIGN(h->nlmsg_len) + RTA_ALIGN(a->rta_len);
    len = static_cast<size_t>(reinterpret_cast<char*>(h) - buf) + NLMSG_ALIGN(h->nlmsg_len);
  };
  ifaddrmsg addr{};
  addr.ifa_family = AF_INET;
  addr.ifa_index = 3;
  auto* del = message(RTM_DELADDR, &addr, sizeof addr);
  const unsigned char peer[4] = {10, 9, 9, 9}, local[4] = {192, 168, 1, 20};
  attr(del, IFA_ADDRESS, peer, 4);
  attr(del, IFA_LOCAL, local, 4);
  ifinfomsg link{};
  link.ifi_index = 3;
  link.ifi_flags = IFF_UP;  // up, but no carrier
  message(RTM_NEWLINK, &link, sizeof link);
  rtmsg route{};
  route.rtm_family = AF_INET;
  auto* add = message(RTM_NEWROUTE, &route, sizeof route);
  const uint32_t oif = 4;
  attr(add, RTA_OIF, &oif, sizeof oif);
  fib_rule_hdr rule{};
  message(RTM_NEWRULE, &rule, sizeof rule);
  message(NLMSG_NOOP, &rule, 0);

  std::vector<NetEvent> events;
  parseNetEvents(buf, len, events);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].kind, NetEvent::AddressRemoved);
  EXPECT_EQ(events[0].ifindex, 3);
  EXPECT_EQ(events[0].address, kOwn) << "the machine's own end, not the peer's";
  EXPECT_EQ(events[1].kind, NetEvent::LinkChanged);
  EXPECT_FALSE(events[1].linkUp);
  EXPECT_EQ(events[2].kind, NetEvent::RouteAdded);
  EXPECT_EQ(events[2].ifindex, 4);
  EXPECT_EQ(events[3].kind, NetEvent::RuleChanged);
}

// The kernel's answer for loopback, which every machine has: the way the tests' hubs are reached.
TEST(RouteTo, LoopbackLeavesByTheLoopbackInterface) {
  auto route = routeTo(make_address("127.0.0.1"));
  ASSERT_TRUE(route) << route.error().text();
  ASSERT_TRUE(*route);
  EXPECT_EQ((*route)->oif, static_cast<int>(if_nametoindex("lo")));
  auto way = wayOut(RouteFacts{}, make_address("127.0.0.1"));
  ASSERT_TRUE(way && *way);
  EXPECT_FALSE((*way)->bound);
}

// A hub name that the resolver stops answering (its server behind the tunnel that is down) is
// reached at the address it had last, logged once; the look-up after that takes the attempt's
// whole time, so a resolver that is only slow still teaches a new address; a name that no longer
// exists is not reached at all.
TEST(RememberedNames, ANameWithNoAnswerUsesItsLastAddress) {
  test::AsioRunner io;
  auto root = Context::background(io.executor());
  std::vector<std::string> lines;
  LogFunc log = [&](std::string_view l) { lines.emplace_back(l); };
  RememberedNames names;
  auto ex = io.strand();
  auto resolve = [&](const Context& attempt) {
    return io.run(ex, names.resolve(attempt, ex, "hub.test", "443", log), 30s);
  };
  std::optional<test::ScopedEnv> servers;
  auto use = [&](const test::DnsStub& stub) {
    servers.reset();
    servers.emplace("VELL_DNS_SERVERS", stub.server());
  };
  auto addressOf = [](const ErrorOr<std::vector<net::ip::tcp::endpoint>>& r) {
    return r && !r->empty() ? r->front().address().to_string() : "error: " + r.error().text();
  };

  test::DnsStub first(test::DnsStub::Reply::Table, {{"hub.test", "127.0.0.9"}});
  use(first);
  EXPECT_EQ(addressOf(resolve(root)), "127.0.0.9");

  test::DnsStub silent(test::DnsStub::Reply::Silent);
  use(silent);
  EXPECT_EQ(addressOf(resolve(root)), "127.0.0.9");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "cannot look up hub.test (context deadline exceeded); connecting to the address it "
            "had last, 127.0.0.9");

  // The look-up after the fall-back waits for the resolver as long as the attempt lasts.
  auto attempt = Context::withTimeout(root, 2 * RememberedNames::kLookupWhenRemembered);
  auto whole = resolve(attempt);
  attempt.cancel();
  EXPECT_FALSE(whole) << addressOf(whole);

  test::DnsStub moved(test::DnsStub::Reply::Table, {{"hub.test", "127.0.0.10"}});
  use(moved);
  EXPECT_EQ(addressOf(resolve(root)), "127.0.0.10");
  use(silent);
  EXPECT_EQ(addressOf(resolve(root)), "127.0.0.10");
  EXPECT_EQ(lines.size(), 1u) << "logged once for the life of the process";

  test::DnsStub gone(test::DnsStub::Reply::NoSuchName);
  use(gone);
  auto none = resolve(root);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(net::error::host_not_found));
}

}  // namespace
}  // namespace vell
