// The option parser over arbitrary arguments, and %q quoting over arbitrary bytes. A quoted
// text is printable ASCII plus valid UTF-8 that reads back, escape by escape, as the bytes it
// quotes; the parser either takes a value exactly or refuses it in one of its messages, which
// quote the value, followed by the usage listing.
#include "text/flags.hpp"
#include "text/quote.hpp"
#include "text/writer.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// A plain reading of a quoted text; none when it is not one. Bytes of 0x80 and above pass
// through as they stand (they are checked to be UTF-8 separately).
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(q[i]);
    if (c == '"') return std::nullopt;
    if (c < 0x80 && (c < 0x20 || c == 0x7F)) return std::nullopt;
    if (c != '\\') {
      out += char(c);
      continue;
    }
    if (++i >= q.size()) return std::nullopt;
    char e = q[i];
    const std::string_view simple = "abfnrtv\\\"";
    const std::string_view meaning = "\a\b\f\n\r\t\v\\\"";
    if (auto at = simple.find(e); at != std::string_view::npos) {
      out += meaning[at];
      continue;
    }
    size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || i + digits >= q.size()) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = 1; k <= digits; ++k) {
      int h = hexValue(q[i + k]);
      if (h < 0) return std::nullopt;
      v = v * 16 + uint32_t(h);
    }
    i += digits;
    if (e == 'x')
      out += char(v);
    else
      appendUtf8(out, v);
  }
  return out;
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

void checkQuote(std::string_view text) {
  std::string q = vell::quote(text);
  check(validUtf8(q));
  auto back = unquote(q);
  check(back && *back == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  checkQuote(input);

  // Arguments are the input split at NUL bytes.
  std::vector<std::string> args;
  for (size_t start = 0;;) {
    size_t end = input.find('\0', start);
    args.emplace_back(input.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  vell::StringWriter out;
  vell::FlagSet flags("fuzz", out);
  int64_t* port = flags.intFlag("port", 8086, "a port");
  auto* idle = flags.durationFlag("idle", std::chrono::seconds(180), "a duration");
  std::string* hub = flags.stringFlag("hub", "", "a text");
  bool* insecure = flags.boolFlag("insecure", false, "a switch");
  (void)port, (void)idle, (void)hub, (void)insecure;
  bool ok = flags.parse(args);
  std::string said = out.text();
  if (ok) {
    check(said.empty());
    return 0;
  }
  // Every refusal ends with the usage listing, and a value it names is quoted so it reads back.
  auto listing = said.find("Usage of fuzz:\n");
  check(listing != std::string::npos);
  std::string_view message = std::string_view(said).substr(0, listing);
  for (std::string_view prefix : {"invalid value ", "invalid boolean value "}) {
    if (!message.starts_with(prefix)) continue;
    auto rest = message.substr(prefix.size());
    // The quote ends at its first unescaped double quote; " for " follows it.
    check(rest.starts_with('"'));
    size_t end = 1;
    while (end < rest.size() && rest[end] != '"') end += rest[end] == '\\' ? 2 : 1;
    check(end < rest.size());
    check(unquote(rest.substr(0, end + 1)).has_value());
    check(rest.substr(end + 1).starts_with(" for "));
  }
  return 0;
}
