// host:port splitting and IP literals, shared by the hub name, the listen address, the proxy
// address and NO_PROXY entries.
#include "net/address.hpp"

#include <gtest/gtest.h>

namespace vell {
namespace {

TEST(AddressTest, SplitHostPort) {
  struct Case {
    std::string_view text;
    std::optional<std::pair<std::string, std::string>> want;
  };
  using P = std::pair<std::string, std::string>;
  const Case cases[] = {
      {"hub.example:443", P{"hub.example", "443"}},
      {"127.0.0.1:", P{"127.0.0.1", ""}},
      {":51820", P{"", "51820"}},
      {"[::1]:443", P{"::1", "443"}},
      {"[]:80", P{"", "80"}},
      {"[fe80::1%eth0]:1", P{"fe80::1%eth0", "1"}},
      {"", std::nullopt},
      {"hub.example", std::nullopt},
      {"::1:443", std::nullopt},      // too many colons
      {"[::1]", std::nullopt},        // no port
      {"[::1]x:443", std::nullopt},   // text between bracket and colon
      {"[::1:443", std::nullopt},     // missing ']'
      {"::1]:443", std::nullopt},     // stray ']'
      {"[[::1]]:443", std::nullopt},  // nested brackets
      {"a]:443", std::nullopt},       // ']' in a name
      {"a:4[43", std::nullopt},       // '[' in the port
      {"[a]:44]3", std::nullopt},     // ']' in the port
  };
  for (const auto& c : cases) EXPECT_EQ(splitHostPort(c.text), c.want) << c.text;
}

TEST(AddressTest, ParseIPTakesLiteralsOnly) {
  EXPECT_EQ(parseIP("192.0.2.7"), boost::asio::ip::make_address("192.0.2.7"));
  EXPECT_EQ(parseIP("::1"), boost::asio::ip::make_address("::1"));
  for (std::string_view notIP : {"", "hub.example", "[::1]", "192.0.2.7:80", "1.2.3"})
    EXPECT_FALSE(parseIP(notIP)) << notIP;
}

}  // namespace
}  // namespace vell
