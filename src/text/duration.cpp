#include "text/duration.hpp"

#include <array>
#include <cstdint>

namespace vell {

namespace {

// All arithmetic runs on the magnitude in unsigned 64 bits, so the most negative count
// (2^63 nanoseconds) fits and nothing can overflow a signed type.
constexpr uint64_t kLimit = uint64_t{1} << 63;

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

// "µs" is the micro sign U+00B5, "μs" the Greek letter mu U+03BC; people type either.
constexpr std::array<Unit, 8> kUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},
    {"\xCE\xBCs", 1'000},
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Consumes leading digits into value; false once the value passes 2^63.
bool leadingInt(std::string_view& s, uint64_t& value) {
  value = 0;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (value > kLimit / 10) return false;
    value = value * 10 + static_cast<uint64_t>(s[i] - '0');
    if (value > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes fraction digits. Digits past what the value can hold are skipped rather than
// rejected: they are far below a nanosecond anyway.
void leadingFraction(std::string_view& s, uint64_t& value, double& scale) {
  value = 0;
  scale = 1;
  bool full = false;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (full) continue;
    if (value > (kLimit - 1) / 10) {
      full = true;
      continue;
    }
    uint64_t next = value * 10 + static_cast<uint64_t>(s[i] - '0');
    if (next > kLimit) {
      full = true;
      continue;
    }
    value = next;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Writes v / 10^prec's fraction digits before end (without trailing zeros, and without the
// point when they are all zero); gives the new start and v / 10^prec.
char* formatFraction(char* end, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--end = '.';
  return end;
}

char* formatInt(char* end, uint64_t v) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  return end;
}

}  // namespace

std::optional<Duration> parseDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration{0};
  if (s.empty()) return std::nullopt;

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return std::nullopt;

    size_t before = s.size();
    uint64_t whole = 0;
    if (!leadingInt(s, whole)) return std::nullopt;
    bool hasWhole = s.size() != before;

    uint64_t fraction = 0;
    double scale = 1;
    bool hasFraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      leadingFraction(s, fraction, scale);
      hasFraction = s.size() != before;
    }
    if (!hasWhole && !hasFraction) return std::nullopt;

    size_t unitLength = 0;
    while (unitLength < s.size() && s[unitLength] != '.' && !isDigit(s[unitLength])) ++unitLength;
    if (unitLength == 0) return std::nullopt;
    std::string_view unitName = s.substr(0, unitLength);
    s.remove_prefix(unitLength);
    uint64_t unit = 0;
    for (const Unit& u : kUnits) {
      if (u.name == unitName) unit = u.nanos;
    }
    if (unit == 0) return std::nullopt;

    if (whole > kLimit / unit) return std::nullopt;
    uint64_t piece = whole * unit;
    if (fraction > 0) {
      // fraction / scale < 1, so this stays below one unit (at most an hour in nanoseconds);
      // double keeps it exact to the nanosecond even for fractions of hours.
      piece += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(unit) / scale));
      if (piece > kLimit) return std::nullopt;
    }
    if (piece > kLimit - total) return std::nullopt;
    total += piece;
  }
  if (negative) return Duration{static_cast<int64_t>(uint64_t{0} - total)};
  if (total > kLimit - 1) return std::nullopt;
  return Duration{static_cast<int64_t>(total)};
}

std::string formatDuration(Duration d) {
  // Longest output: "-2562047h47m16.854775808s" is 25 bytes.
  std::array<char, 32> buf{};
  char* end = buf.data() + buf.size();
  char* p = end;
  int64_t count = d.count();
  bool negative = count < 0;
  uint64_t u = static_cast<uint64_t>(count);
  if (negative) u = uint64_t{0} - u;

  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    int prec = 0;
    *--p = 's';
    if (u < 1'000) {
      *--p = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      *--p = '\xB5';  // U+00B5 micro sign
      *--p = '\xC2';
    } else {
      prec = 6;
      *--p = 'm';
    }
    p = formatFraction(p, u, prec);
    p = formatInt(p, u);
  } else {
    *--p = 's';
    p = formatFraction(p, u, 9);
    p = formatInt(p, u % 60);
    u /= 60;
    if (u > 0) {
      *--p = 'm';
      p = formatInt(p, u % 60);
      u /= 60;
      if (u > 0) {
        *--p = 'h';
        p = formatInt(p, u);
      }
    }
  }
  if (negative) *--p = '-';
  return std::string(p, end);
}

}  // namespace vell
