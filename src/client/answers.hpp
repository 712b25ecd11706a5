#pragma once
// The two HTTP answers that the client reads before the bytes it came for: the hub's answer to
// the upgrade and a proxy's answer to CONNECT. Both read only the head, over any Asio stream
// (one in memory too); the bytes that followed the head stay in the buffer, for the next reader.
#include "base/error.hpp"
#include "net/await.hpp"
#include "text/format.hpp"
#include "tunnel/protocol.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <string>

namespace vell {

namespace answers_detail {

inline std::string statusText(
    const boost::beast::http::response<boost::beast::http::empty_body>& res) {
  std::string text = std::to_string(res.result_int());
  if (!res.reason().empty()) text += " " + std::string(res.reason());
  return text;
}

}  // namespace answers_detail

// Reads the hub's answer to the upgrade; no error when it is 101 with the tunnel's token.
template <class Stream>
boost::asio::awaitable<Error> readUpgradeAnswer(Stream& stream, boost::beast::flat_buffer& buffer) {
  boost::beast::http::response_parser<boost::beast::http::empty_body> parser;
  parser.skip(true);  // a 101 answer has no body, and nothing after the head is the parser's
  auto [ec, n] = co_await boost::beast::http::async_read_header(stream, buffer, parser, useTuple);
  if (ec) {
    // The end of the stream reads in the tunnel's own terms: clean before any byte, unexpected
    // inside the head.
    if (ec == boost::beast::http::error::end_of_stream ||
        ec == boost::beast::http::error::partial_message || ec == errc::eof ||
        ec == boost::asio::error::eof)
      ec = buffer.size() > 0 || ec == boost::beast::http::error::partial_message
               ? errc::unexpected_eof
               : errc::eof;
    co_return Error::wrap(sprintf("no HTTP answer to the upgrade: %w", ec), Error(ec));
  }
  const auto& res = parser.get();
  if (res.result_int() != 101 ||
      !boost::beast::iequals(res[boost::beast::http::field::upgrade], kTunnelProtocol))
    co_return Error(sprintf(
        "the hub answered %s to the upgrade, not 101 %s (is this hub's software new enough?)",
        answers_detail::statusText(res), kTunnelProtocol));
  co_return Error();
}

// A failure on the way to a proxy, named by its address (never by anything that holds its
// credentials).
inline Error proxyError(const std::string& addr, Error cause) {
  return Error::wrap(sprintf("proxy %s: %w", addr, cause), cause);
}

// Whether a TLS session with a proxy is still in order after err: yes after a refusal or an answer
// that does not parse, no after a failed or abandoned transfer (the stream's end included).
inline bool sessionIntact(const Error& err) {
  using boost::beast::http::error;
  const auto& parsing = make_error_code(error::bad_version).category();
  return !err.any([&](const error_code& ec) {
    return ec && (ec.category() != parsing || ec == error::end_of_stream);
  });
}

// Reads a proxy's answer to CONNECT hub; no error when it is 200. addr names the proxy in the
// error texts. The buffer's size limit bounds the head. After an error, sessionIntact tells
// whether the session may still be closed in order.
template <class Stream>
boost::asio::awaitable<Error> readConnectAnswer(Stream& stream, boost::beast::flat_buffer& buffer,
                                                const std::string& addr, const std::string& hub) {
  boost::beast::http::response_parser<boost::beast::http::empty_body> parser;
  parser.skip(true);  // an answer to CONNECT has no body: what follows belongs to the hub
  auto [ec, n] = co_await boost::beast::http::async_read_header(stream, buffer, parser, useTuple);
  if (ec) co_return proxyError(addr, Error(ec));
  const auto& answer = parser.get();
  if (answer.result_int() != 200)
    co_return Error(
        sprintf("proxy %s refused CONNECT %s: %s", addr, hub, answers_detail::statusText(answer)));
  co_return Error();
}

}  // namespace vell
