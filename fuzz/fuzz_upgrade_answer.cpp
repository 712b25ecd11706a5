// The hub's answer to the upgrade over arbitrary bytes, delivered in pieces of a size the input
// chooses and then ended. The reader always finishes; an accepted answer is a 101 whose head ends
// at the first empty line, and the bytes left for the frame stream are exactly those after it;
// a refused one says which of the two ways it failed.
#include "answer_peer.hpp"
#include "client/answers.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte chooses the piece size (0: whatever is there), the rest is the answer.
  size_t piece = data[0] % 17;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  fuzz::AnswerPeer peer(bytes, piece);
  boost::beast::flat_buffer buffer;
  std::optional<vell::Error> result;
  peer.run([&]() -> boost::asio::awaitable<void> {
    result = co_await vell::readUpgradeAnswer(peer.stream(), buffer);
  });

  check(result.has_value());
  auto head = bytes.find("\r\n\r\n");
  if (!*result) {
    check(head != std::string_view::npos);
    check(bytes.starts_with("HTTP/") && bytes.substr(8, 4) == " 101");
    check(peer.rest(buffer) == bytes.substr(head + 4));
    return 0;
  }
  const std::string& text = result->text();
  check(text.starts_with("no HTTP answer to the upgrade: ") ||
        text.starts_with("the hub answered "));
  // Nothing parses as a head without its end.
  if (head == std::string_view::npos) check(text.starts_with("no HTTP answer"));
  return 0;
}
