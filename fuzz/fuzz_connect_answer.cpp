// A proxy's answer to CONNECT over arbitrary bytes, delivered in pieces of a size the input
// chooses and then ended, with the head bounded as the dial bounds it. The reader always
// finishes; an accepted answer is a 200 whose head ends at the first empty line, and the bytes
// after it are all left for the hub's TLS; no error text holds the proxy's password.
#include "client/answers.hpp"
#include "client/proxy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace net = boost::asio;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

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

  static net::io_context ioc;
  ioc.restart();
  boost::beast::test::stream stream(ioc);
  if (piece > 0) stream.read_size(piece);
  stream.append(bytes);
  stream.close_remote();
  boost::beast::flat_buffer buffer(kHeadLimit);
  std::optional<vell::ConnectAnswer> result;
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        result = co_await vell::readConnectAnswer(stream, buffer, addr, hub);
      },
      [](std::exception_ptr e) {
        if (e) std::abort();
      });
  ioc.run();

  check(result.has_value());
  auto head = bytes.find("\r\n\r\n");
  if (!result->err) {
    check(head != std::string_view::npos && head + 4 <= kHeadLimit);
    check(bytes.starts_with("HTTP/") && bytes.substr(8, 4) == " 200");
    // What the reader left in the buffer, then what it never took from the stream.
    auto rest = buffer.data();
    std::string after(static_cast<const char*>(rest.data()), rest.size());
    boost::system::error_code ec;
    net::read(stream, net::dynamic_buffer(after), ec);
    check(after == bytes.substr(head + 4));
    return 0;
  }
  const std::string& text = result->err.text();
  check(text.starts_with("proxy " + addr + ": ") ||
        text.starts_with("proxy " + addr + " refused CONNECT " + hub + ": "));
  if (bytes.find(kSecret) == std::string_view::npos) check(text.find(kSecret) == std::string::npos);
  return 0;
}
