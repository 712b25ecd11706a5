// The hub's HTTP head path: Beast's request parser with the service's 16384-byte head limit,
// then the hub's router and its upgrade checks, on a connection that cannot be taken over.
// Each answer is one the hub documents, decided as a plain reading of the request says, and it
// serializes to an answer that parses back.
#include "hub/http_service.hpp"
#include "hub/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace net = boost::asio;
namespace http = boost::beast::http;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// White space as Unicode defines it, in UTF-8, besides the ASCII kind.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

std::string_view trimSpace(std::string_view s) {
  for (bool again = true; again && !s.empty();) {
    again = false;
    if (std::string_view(" \t\n\v\f\r").find(s.front()) != std::string_view::npos) {
      s.remove_prefix(1);
      again = true;
    } else if (std::string_view(" \t\n\v\f\r").find(s.back()) != std::string_view::npos) {
      s.remove_suffix(1);
      again = true;
    }
    for (auto w : kWideSpaces) {
      if (s.starts_with(w)) s.remove_prefix(w.size()), again = true;
      if (s.ends_with(w)) s.remove_suffix(w.size()), again = true;
    }
  }
  return s;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

// The token check read plainly: any value of the header, split at commas, trimmed.
bool plainHasToken(const vell::HttpRequest& req, std::string_view name, std::string_view token) {
  for (const auto& f : req) {
    if (!equalFold(f.name_string(), name)) continue;
    std::string_view v = f.value();
    for (;;) {
      auto comma = v.find(',');
      if (equalFold(trimSpace(v.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The route a target plainly names (no query, nothing to clean), or none.
std::string_view route(std::string_view target) {
  if (target == "/vell-tunnel" || target == "/healthz") return target;
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::request_parser<http::buffer_body> parser;
  parser.header_limit(16384);
  parser.body_limit(boost::none);
  // The bytes arrive in two pieces, as a head often does.
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t cut = size ? data[0] % (size + 1) : 0;
  vell::error_code ec;
  size_t used = parser.put(net::buffer(input.data(), cut), ec);
  if (ec == http::error::need_more) ec = {};
  if (!ec && !parser.is_header_done()) {
    parser.put(net::buffer(input.data() + used, size - used), ec);
    if (ec == http::error::need_more) ec = {};
  }
  if (ec || !parser.is_header_done()) return 0;
  const auto& req = parser.get();
  if (req.version() / 10 != 1) return 0;

  // One context for every input: making one costs more system calls than a whole input.
  static net::io_context ioc;
  ioc.restart();
  vell::Server server;
  server.WireGuardPort = 9;  // never reached: the connection cannot be taken over
  vell::Router router = server.Handler();
  vell::HttpExchange ex(req.base(), "127.0.0.1:1", ioc.get_executor(), {});
  net::co_spawn(ioc, router.serve(ex), net::detached);
  ioc.run();
  check(!ex.takenOver());
  auto& res = ex.response();
  unsigned status = res.result_int();
  check(status == 200 || status == 307 || status == 400 || status == 404 || status == 405 ||
        status == 426 || status == 500);

  auto path = route(req.target());
  if (path == "/healthz") {
    check(status == 200 && res.body() == "ok\n");
  } else if (path == "/vell-tunnel") {
    bool upgrade =
        plainHasToken(req, "Connection", "upgrade") && plainHasToken(req, "Upgrade", "vell-wg/1");
    unsigned want = req.method_string() != "GET" ? 405 : !upgrade ? 426 : 500;
    check(status == want);
    if (status == 426) check(res[http::field::upgrade] == "vell-wg/1");
  }
  if (status != 200 && status != 307)
    check(res[http::field::content_type] == "text/plain; charset=utf-8" &&
          res["X-Content-Type-Options"] == "nosniff" && res.body().ends_with('\n'));

  // What goes out reads back as one whole answer.
  res.prepare_payload();
  std::string wire;
  {
    http::response_serializer<http::string_body> sr(res);
    vell::error_code wec;
    sr.split(false);
    while (!sr.is_done()) {
      sr.next(wec, [&](vell::error_code&, const auto& buffers) {
        wire += boost::beast::buffers_to_string(buffers);
        sr.consume(net::buffer_size(buffers));
      });
      check(!wec);
    }
  }
  http::response_parser<http::string_body> back;
  vell::error_code pec;
  back.eager(true);
  back.put(net::buffer(wire), pec);
  check(!pec && back.is_done() && back.get().result_int() == status &&
        back.get().body() == res.body());
  return 0;
}
