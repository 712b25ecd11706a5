// The hub's answer to the upgrade over arbitrary bytes, delivered in pieces of a size the input
// chooses and then ended. The reader always finishes; an accepted answer is a 101 whose head ends
// at the first empty line, and the bytes left for the frame stream are exactly those after it;
// a refused one says which of the two ways it failed.
#include "client/answers.hpp"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte chooses the piece size (0: whatever is there), the rest is the answer.
  size_t piece = data[0] % 17;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  // One context for every input: making one costs more system calls than a whole input.
  static net::io_context ioc;
  ioc.restart();
  boost::beast::test::stream stream(ioc);
  if (piece > 0) stream.read_size(piece);
  stream.append(bytes);
  stream.close_remote();
  boost::beast::flat_buffer buffer;
  std::optional<vell::Error> result;
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> { result = co_await vell::readUpgradeAnswer(stream, buffer); },
      [](std::exception_ptr e) {
        if (e) std::abort();
      });
  ioc.run();

  check(result.has_value());
  auto head = bytes.find("\r\n\r\n");
  if (!*result) {
    check(head != std::string_view::npos);
    check(bytes.starts_with("HTTP/") && bytes.substr(8, 4) == " 101");
    // What the reader left in the buffer, then what it never took from the stream.
    auto rest = buffer.data();
    std::string after(static_cast<const char*>(rest.data()), rest.size());
    boost::system::error_code ec;
    net::read(stream, net::dynamic_buffer(after), ec);
    check(after == bytes.substr(head + 4));
    return 0;
  }
  const std::string& text = result->text();
  check(text.starts_with("no HTTP answer to the upgrade: ") ||
        text.starts_with("the hub answered "));
  // Nothing parses as a head without its end.
  if (head == std::string_view::npos) check(text.starts_with("no HTTP answer"));
  return 0;
}
