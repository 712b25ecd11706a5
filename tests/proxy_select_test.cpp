// The environment proxy selection as a pure computation: the variables are injected, and the
// addresses in the cases are never connected to.
#include "client/proxy.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace vell {
namespace {

using Env = std::map<std::string, std::string>;

ProxyEnvironment readFrom(const Env& env) {
  return ProxyEnvironment::read([&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

// "direct", or the proxy as scheme "://" host.
std::string selected(const Env& env, const std::string& hub) {
  auto proxy = ProxySelection(readFrom(env)).select("https://" + hub);
  EXPECT_TRUE(proxy) << proxy.error().text();
  return proxy && *proxy ? (*proxy)->scheme + "://" + (*proxy)->host : "direct";
}

struct SelectCase {
  Env env;
  std::string hub;
  std::string want;
};

const std::string kP = "http://proxy.example:3128";

TEST(ProxySelection, FollowsEveryRule) {
  const SelectCase cases[] = {
      // Which variable names the proxy.
      {{}, "hub.example:443", "direct"},
      {{{"HTTPS_PROXY", "http://a.example:1"}, {"https_proxy", "http://b.example:2"}},
       "hub.example:443",
       "http://a.example:1"},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://b.example:2"}},
       "hub.example:443",
       "http://b.example:2"},
      {{{"https_proxy", "https://b.example"}}, "hub.example:443", "https://b.example"},
      {{{"HTTP_PROXY", kP}, {"http_proxy", kP}}, "hub.example:443", "direct"},
      // Settings without a scheme, or that do not parse.
      {{{"HTTPS_PROXY", "192.0.2.9:3128"}}, "hub.example:443", "http://192.0.2.9:3128"},
      {{{"HTTPS_PROXY", "proxy.example:3128"}}, "hub.example:443", "http://proxy.example:3128"},
      {{{"HTTPS_PROXY", "proxy.example"}}, "hub.example:443", "http://proxy.example"},
      {{{"HTTPS_PROXY", "[2001:db8::9]:3128"}}, "hub.example:443", "http://[2001:db8::9]:3128"},
      {{{"HTTPS_PROXY", "HTTPS://Proxy.Example:8443"}},
       "hub.example:443",
       "https://Proxy.Example:8443"},
      {{{"HTTPS_PROXY", "socks5://proxy.example:1080"}},
       "hub.example:443",
       "socks5://proxy.example:1080"},
      {{{"HTTPS_PROXY", "http://proxy example"}}, "hub.example:443", "direct"},
      {{{"HTTPS_PROXY", "%zz"}}, "hub.example:443", "direct"},
      {{{"HTTPS_PROXY", "http://[::1"}}, "hub.example:443", "direct"},
      // Loopback and localhost hubs are always direct.
      {{{"HTTPS_PROXY", kP}}, "127.0.0.1:443", "direct"},
      {{{"HTTPS_PROXY", kP}}, "127.9.8.7:8443", "direct"},
      {{{"HTTPS_PROXY", kP}}, "[::1]:443", "direct"},
      {{{"HTTPS_PROXY", kP}}, "localhost:443", "direct"},
      {{{"HTTPS_PROXY", kP}}, "localhost", "direct"},
      {{{"HTTPS_PROXY", kP}}, "localhost.example:443", kP},
      {{{"HTTPS_PROXY", kP}}, "128.0.0.1:443", kP},
      // "*" and the variable that holds the list.
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", "*"}}, "hub.example:443", "direct"},
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", "other.example, * ,x"}}, "192.0.2.7:443", "direct"},
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", ""}, {"no_proxy", "hub.example"}},
       "hub.example:443",
       "direct"},
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", "other.example"}, {"no_proxy", "hub.example"}},
       "hub.example:443",
       kP},
      // Domains: d covers d and x.d but not xd; .d and *.d only names below d.
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", "hub.example"}}, "hub.example:443", "direct"},
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", "hub.example"}}, "x.hub.example:443", "direct"},
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", "hub.example"}}, "xhub.example:443", kP},
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", ".hub.example"}}, "x.hub.example:443", "direct"},
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", ".hub.example"}}, "hub.example:443", kP},
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", "*.hub.example"}}, "x.hub.example:443", "direct"},
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", "*.hub.example"}}, "hub.example:443", kP},
      // Trimmed and compared in lower case; empty entries and empty hosts skipped.
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", " ,, :444,  HUB.Example\t"}},
       "Hub.EXAMPLE:443",
       "direct"},
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", ":443"}}, "hub.example:443", kP},
      // Ports.
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", "hub.example:444"}}, "hub.example:444", "direct"},
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", "hub.example:444"}}, "hub.example:443", kP},
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", "hub.example:443"}}, "hub.example", "direct"},
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", ".example:444"}}, "hub.example:444", "direct"},
      // Networks and addresses apply to IP literals only, domains to names only.
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", "10.0.0.0/8"}}, "10.1.2.3:443", "direct"},
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", "10.0.0.0/8"}}, "11.1.2.3:443", kP},
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", "10.0.0.0/8"}}, "ten.example:443", kP},
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", "10.1.2.3/8"}}, "10.200.0.1:443", "direct"},
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", "fd00::/8"}}, "[fd12::1]:443", "direct"},
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", "fd00::/8"}}, "[fe80::1]:443", kP},
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", "0.0.0.0/0"}}, "[fe80::1]:443", kP},
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", "10.1.2.3/32"}}, "10.1.2.3:443", "direct"},
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", "10.0.0.0/0008"}}, "10.1.2.3:443", "direct"},
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", "10.0.0.0/33"}}, "10.1.2.3:443", kP},
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", "10.0.0.0/4294967304"}}, "10.1.2.3:443", kP},
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", "192.0.2.7"}}, "192.0.2.7:8443", "direct"},
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", "192.0.2.7:443"}}, "192.0.2.7:443", "direct"},
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", "192.0.2.7:443"}}, "192.0.2.7:444", kP},
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", "192.0.2.7"}}, "192.0.2.70:443", kP},
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", "2.7"}}, "192.0.2.7:443", kP},
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", "2001:db8::7"}}, "[2001:db8::7]:443", "direct"},
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", "[2001:db8::7]:444"}}, "[2001:db8::7]:444", "direct"},
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", "[2001:db8::7]:444"}}, "[2001:db8::7]:443", kP},
      // International names meet in their ASCII form, from either side.
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", "bücher.example"}},
       "xn--bcher-kva.example:443",
       "direct"},
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", "xn--bcher-kva.example"}},
       "shop.bücher.example:443",
       "direct"},
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", "*.BÜCHER.example"}}, "x.bücher.example:443", "direct"},
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", "bücher.example"}}, "buecher.example:443", kP},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& [k, v] : c.env) label += k + "=\"" + v + "\" ";
    EXPECT_EQ(selected(c.env, c.hub), c.want) << label << "hub " << c.hub;
  }
}

// The process's own variables are read at the first question and kept from then on.
TEST(EnvironmentProxy, ReadsTheVariablesOnce) {
  ::setenv("HTTPS_PROXY", "192.0.2.9:3128", 1);
  ::setenv("NO_PROXY", "direct.example", 1);
  auto before = environmentProxy("https://hub.example:443");
  ASSERT_TRUE(before);
  ASSERT_TRUE(*before);
  EXPECT_EQ((*before)->scheme + "://" + (*before)->host, "http://192.0.2.9:3128");
  EXPECT_FALSE(*environmentProxy("https://direct.example:443"));

  ::setenv("HTTPS_PROXY", "http://other.example:1", 1);
  ::unsetenv("NO_PROXY");
  auto after = environmentProxy("https://hub.example:443");
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->host, "192.0.2.9:3128");
  EXPECT_FALSE(*environmentProxy("https://direct.example:443"));
  ::unsetenv("HTTPS_PROXY");
}

TEST(ProxySetting, KeepsUserInformationDecoded) {
  struct Case {
    std::string setting;
    bool hasUser;
    std::string user, password, host;
  };
  const Case cases[] = {
      {"http://proxy.example:3128", false, "", "", "proxy.example:3128"},
      {"http://al%40ice:p%3Aw@proxy.example:3128", true, "al@ice", "p:w", "proxy.example:3128"},
      {"http://alice@proxy.example", true, "alice", "", "proxy.example"},
      {"http://@proxy.example", true, "", "", "proxy.example"},
      // An "@" in a password is not the end of the user information: the last one is.
      {"http://alice:s3cr@t@proxy.example:3128", true, "alice", "s3cr@t", "proxy.example:3128"},
      {"alice:pw@proxy.example:3128", true, "alice", "pw", "proxy.example:3128"},
      {"http://jörg:pässword@proxy.example", true, "jörg", "pässword", "proxy.example"},
      {"http://proxy.example:", false, "", "", "proxy.example"},
  };
  for (const auto& c : cases) {
    auto p = parseProxySetting(c.setting);
    ASSERT_TRUE(p) << c.setting;
    EXPECT_EQ(p->scheme, "http") << c.setting;
    EXPECT_EQ(p->hasUser, c.hasUser) << c.setting;
    EXPECT_EQ(p->user, c.user) << c.setting;
    EXPECT_EQ(p->password, c.password) << c.setting;
    EXPECT_EQ(p->host, c.host) << c.setting;
  }
}

// Hub names that no URL grammar accepts still get an answer and never an error: with no proxy
// nothing is parsed, and with one they are matched against the exclusions as they stand.
TEST(ProxySelection, AnswersEveryHttpsTargetWithoutError) {
  const SelectCase cases[] = {
      {{}, "hub{1}.invalid", "direct"},
      {{}, "hub example:443", "direct"},
      {{{"HTTPS_PROXY", kP}}, "hub{1}.invalid", kP},
      {{{"HTTPS_PROXY", kP}}, "hub example:443", kP},
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", "hub{1}.invalid"}}, "hub{1}.invalid:443", "direct"},
      {{{"HTTPS_PROXY", kP}, {"NO_PROXY", "invalid"}}, "x%zz.invalid", "direct"},
  };
  for (const auto& c : cases) EXPECT_EQ(selected(c.env, c.hub), c.want) << "hub " << c.hub;

  auto proxy = ProxySelection(ProxyEnvironment{kP, ""}).select("hub.example:443");
  ASSERT_FALSE(proxy);
  EXPECT_EQ(proxy.error().text(), "target URL \"hub.example:443\" does not parse");
}

ProxyURL proxyURL(std::string scheme, std::string host) {
  ProxyURL p;
  p.scheme = std::move(scheme);
  p.host = std::move(host);
  return p;
}

TEST(ProxyAddress, AddsTheSchemesDefaultPort) {
  struct Case {
    ProxyURL proxy;
    std::string want;
  };
  const Case cases[] = {
      {proxyURL("http", "proxy.example:3128"), "proxy.example:3128"},
      {proxyURL("http", "proxy.example"), "proxy.example:80"},
      {proxyURL("https", "proxy.example"), "proxy.example:443"},
      {proxyURL("socks5", "proxy.example"), "proxy.example:80"},
      {proxyURL("https", "[2001:db8::9]"), "[2001:db8::9]:443"},
      {proxyURL("http", "[2001:db8::9]:3128"), "[2001:db8::9]:3128"},
  };
  for (const auto& c : cases) EXPECT_EQ(proxyAddress(c.proxy), c.want) << c.proxy.host;
}

TEST(ConnectRequest, IsExactToTheByte) {
  ProxyURL plain = proxyURL("http", "proxy.example:3128");
  std::string req = connectRequest(plain, "192.0.2.7:443");
  EXPECT_EQ(req, "CONNECT 192.0.2.7:443 HTTP/1.1\r\nHost: 192.0.2.7:443\r\n\r\n");
  EXPECT_EQ(req.size(), 55u);

  ProxyURL user{"http", "proxy.example:3128", true, "Aladdin", "open sesame"};
  EXPECT_EQ(connectRequest(user, "[2001:db8::7]:444"),
            "CONNECT [2001:db8::7]:444 HTTP/1.1\r\nHost: [2001:db8::7]:444\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
  // Padding of one and two characters, and an empty user information (":" only).
  EXPECT_NE(connectRequest({"http", "p", true, "ab", ""}, "h:1").find("Basic YWI6\r\n"),
            std::string::npos);
  EXPECT_NE(connectRequest({"http", "p", true, "a", ""}, "h:1").find("Basic YTo=\r\n"),
            std::string::npos);
  EXPECT_NE(connectRequest({"http", "p", true, "", ""}, "h:1").find("Basic Og==\r\n"),
            std::string::npos);
}

}  // namespace
}  // namespace vell
