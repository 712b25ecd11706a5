#include "hub/request_headers.hpp"

#include "net/address.hpp"

#include <boost/beast/core/string.hpp>

#include <charconv>

namespace vell {

using boost::asio::ip::tcp;

namespace {

// White space as Unicode defines it, in UTF-8: the ASCII blanks and controls and the wider
// spaces (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
constexpr std::string_view kWideSpaces[] = {
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
    "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
    "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
    "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The length of the white space that s begins with (or, with back, ends with); 0 for none.
size_t spaceAt(std::string_view s, bool back) {
  if (s.empty()) return 0;
  if (isAsciiSpace(back ? s.back() : s.front())) return 1;
  for (auto w : kWideSpaces)
    if (back ? s.ends_with(w) : s.starts_with(w)) return w.size();
  return 0;
}

std::string_view trim(std::string_view s) {
  while (size_t n = spaceAt(s, false)) s.remove_prefix(n);
  while (size_t n = spaceAt(s, true)) s.remove_suffix(n);
  return s;
}

}  // namespace

std::optional<tcp::endpoint> frontPeer(const HttpRequest& req) {
  auto addr = req.find("X-Forwarded-For");
  auto port = req.find("X-Client-Port");
  if (addr == req.end() || port == req.end()) return std::nullopt;
  auto a = parseIP(trim(addr->value()));
  std::string_view digits = trim(port->value());
  unsigned p = 0;
  auto [end, perr] = std::from_chars(digits.data(), digits.data() + digits.size(), p);
  if (!a || perr != std::errc{} || end != digits.data() + digits.size() || p == 0 || p > 65535)
    return std::nullopt;
  return tcp::endpoint(*a, uint16_t(p));
}

std::string clientAddress(const HttpRequest& req, const std::string& peer) {
  auto it = req.find("X-Forwarded-For");
  if (it != req.end() && !it->value().empty()) return std::string(it->value());
  return peer;
}

bool headerHasToken(const HttpRequest& request, std::string_view name, std::string_view token) {
  auto [from, to] = request.equal_range(name);
  for (auto f = from; f != to; ++f) {
    std::string_view value = f->value();
    size_t i = 0;
    while (i <= value.size()) {
      size_t j = value.find(',', i);
      if (j == std::string_view::npos) j = value.size();
      auto piece = trim(value.substr(i, j - i));
      if (!piece.empty() && boost::beast::iequals(piece, token)) return true;
      i = j + 1;
    }
  }
  return false;
}

}  // namespace vell
