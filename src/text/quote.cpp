#include "text/quote.hpp"

#include <cstddef>
#include <cstdint>

namespace vell {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at the front of text. Gives the code point and its length, or a
// length of 0 when the first byte does not start a valid sequence (overlong forms, surrogates,
// values above U+10FFFF and truncated sequences are all invalid).
struct Decoded {
  char32_t rune;
  size_t length;
};

Decoded decodeRune(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  auto isTail = [&](size_t i, unsigned char lo, unsigned char hi) {
    return i < text.size() && byte(i) >= lo && byte(i) <= hi;
  };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!isTail(1, 0x80, 0xBF)) return {0, 0};
    return {static_cast<char32_t>(b0 & 0x1F) << 6 | (byte(1) & 0x3F), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // The second byte's range excludes overlong forms (E0) and surrogates (ED).
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (!isTail(1, lo, hi) || !isTail(2, 0x80, 0xBF)) return {0, 0};
    return {static_cast<char32_t>(b0 & 0x0F) << 12 | static_cast<char32_t>(byte(1) & 0x3F) << 6 |
                (byte(2) & 0x3F),
            3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // Excludes overlong forms (F0) and values above U+10FFFF (F4).
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!isTail(1, lo, hi) || !isTail(2, 0x80, 0xBF) || !isTail(3, 0x80, 0xBF)) return {0, 0};
    return {static_cast<char32_t>(b0 & 0x07) << 18 | static_cast<char32_t>(byte(1) & 0x3F) << 12 |
                static_cast<char32_t>(byte(2) & 0x3F) << 6 | (byte(3) & 0x3F),
            4};
  }
  return {0, 0};
}

// A coarse stand-in for full Unicode tables: ASCII graphics and space, and everything from U+00A0
// up except the controls, odd spaces, format characters, surrogates, private use and
// noncharacters. Unassigned code points count as printable.
bool isPrintable(char32_t r) {
  if (r < 0x20) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0) return false;
  if (r == 0xA0 || r == 0xAD) return false;
  if ((r >= 0x0600 && r <= 0x0605) || r == 0x061C || r == 0x06DD || r == 0x070F) return false;
  if (r == 0x1680 || r == 0x180E) return false;
  // Spaces, zero-width and direction marks, line and paragraph separators, invisible operators.
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates and private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xF0000) return false;  // planes 15 and 16 are private use
  return true;
}

void appendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    Decoded d = decodeRune(text);
    if (d.length == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintable(r)) {
      out.append(text.substr(0, d.length));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    text.remove_prefix(d.length);
  }
  out += '"';
  return out;
}

}  // namespace vell
