// A proxy's answer to CONNECT over arbitrary bytes, delivered in pieces of a size the input
// chooses and then ended, with the head bounded as the dial bounds it. The reader always
// finishes; an accepted answer is a 200 whose head ends at the first empty line, and the bytes
// after it are all left for the hub's TLS; no error text holds the proxy's password.
#include "answer_peer.hpp"
#include "client/answers.hpp"
#include "client/proxy.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

using fuzz::check;

namespace {

constexpr std::string_view kSecret = "S3cr3tMark";
constexpr size_t kHeadLimit = 4096;  // as the dial's answer buffer

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = data[0] % 17;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  vell::ProxyURL proxy{"http", "proxy.example:3128", true, "user", std::string(kSecret)};
  const std::string addr = vell::proxyAddress(proxy);
  const std::string hub = "hub.example:443";

  fuzz::AnswerPeer peer(bytes, piece);
  boost::beast::flat_buffer buffer(kHeadLimit);
  std::optional<vell::Error> result;
  peer.run([&]() -> boost::asio::awaitable<void> {
    result = co_await vell::readConnectAnswer(peer.stream(), buffer, addr, hub);
  });

  check(result.has_value());
  auto head = bytes.find("\r\n\r\n");
  if (!*result) {
    check(head != std::string_view::npos && head + 4 <= kHeadLimit);
    check(bytes.starts_with("HTTP/") && bytes.substr(8, 4) == " 200");
    check(peer.rest(buffer) == bytes.substr(head + 4));
    return 0;
  }
  const std::string& text = result->text();
  check(text.starts_with("proxy " + addr + ": ") ||
        text.starts_with("proxy " + addr + " refused CONNECT " + hub + ": "));
  if (bytes.find(kSecret) == std::string_view::npos) check(text.find(kSecret) == std::string::npos);
  return 0;
}
