/*
 * Checks the duration parser and printer against Go's syntax, and the quoting of text against Go's
 * strconv.Quote. Tables pin exact results, including both ends of the 64-bit nanosecond range and
 * the texts that must be refused. A random test then joins the two duration functions: what the
 * printer writes, the parser must read back to the same count. The tests share only constants, so
 * they can run in any order.
 */
#include "text/duration.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "text/quote.hpp"

namespace vell {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// Its magnitude is one more than kMax, so a parser that builds a positive int64_t first and
// negates it afterwards cannot reach it.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

struct ParseCase {
  std::string text;
  // Empty means that the text must be refused, which differs from a parsed zero.
  std::optional<Duration> want;
};

// A sign covers the whole text, and units may come in any order: 3s1h is 3603 seconds. Fractions
// below a nanosecond are cut off, so 0.0000000001s, a tenth of one, is accepted as zero.
TEST(ParseDuration, AcceptsGoSyntax) {
  const ParseCase cases[] = {
      {"0", Duration{0}},
      {"+0", Duration{0}},
      {"-0", Duration{0}},
      {"0s", Duration{0}},
      {"5s", seconds(5)},
      {"+5s", seconds(5)},
      {"-5s", seconds(-5)},
      {"180s", minutes(3)},
      {"1.5m", seconds(90)},
      {"1h30m", minutes(90)},
      {"-1.5h", minutes(-90)},
      {"300ms", milliseconds(300)},
      {"1ns", Duration{1}},
      {"1us", microseconds(1)},
      {"1\xC2\xB5s", microseconds(1)},  // micro sign
      {"1\xCE\xBCs", microseconds(1)},  // Greek mu
      {"1.5\xC2\xB5s", Duration{1500}},
      {".5s", milliseconds(500)},
      {"5.s", seconds(5)},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + Duration{6}},
      {"3s1h", hours(1) + seconds(3)},
      {"0.000000001s", Duration{1}},
      {"0.0000000001s", Duration{0}},
      // Fraction digits beyond what 64 bits hold are dropped, not rejected.
      {"1.00000000000000000000000000000000001s", seconds(1)},
      {"1.1234567890123456789012345s", Duration{1'123'456'789}},
      {"1.1h", minutes(66)},
      {"9223372036854775807ns", Duration{kMax}},
      {"-9223372036854775808ns", Duration{kMin}},
      {"2562047h47m16.854775807s", Duration{kMax}},
      {"-2562047h47m16.854775808s", Duration{kMin}},
  };
  for (const ParseCase& c : cases) {
    EXPECT_EQ(parseDuration(c.text), c.want) << c.text;
  }
}

// Only a single 0 may go without a unit; 5 and 00 are refused. Overflow can arise at each stage:
// in the digits (99999999999999999999s), in scaling to nanoseconds (9223372036854775807s), or in
// the sum. Two pieces of 2^63 ns add up to 2^64, which is 0 in 64 bits, so the sum needs its own
// check.
TEST(ParseDuration, RejectsMalformedAndOverflow) {
  const char* const cases[] = {
      "",
      "-",
      "+",
      "5",  // no unit
      "00",
      "1.5",
      ".s",
      "-.s",
      "s",
      "1.2.3s",
      "1x",
      "1sec",
      "1 s",
      " 1s",
      "1S",
      "1e3s",
      "--1s",
      "1s5",
      "9223372036854775808ns",
      "-9223372036854775809ns",
      "2562048h",
      "9223372036854775807ns1ns",
      "-9223372036854775808ns1ns",
      // Each piece alone is within range; the sum must not wrap back to a small value.
      "-9223372036854775808ns9223372036854775808ns",
      "99999999999999999999s",
      "9223372036854775807s",
  };
  for (const char* text : cases) {
    EXPECT_EQ(parseDuration(text), std::nullopt) << text;
  }
}

// Below one second the unit is the largest that leaves a whole part of at least 1, so 1500 ns
// prints in microseconds. From one second up, the smaller units stay even when zero: 3m0s, 1h0m0s.
// Trailing zeros of a fraction are dropped, as in 2m0.5s.
TEST(FormatDuration, MatchesGoString) {
  const struct {
    Duration d;
    std::string want;
  } cases[] = {
      {Duration{0}, "0s"},
      {Duration{1}, "1ns"},
      {Duration{999}, "999ns"},
      {microseconds(1), "1\xC2\xB5s"},
      {Duration{1500}, "1.5\xC2\xB5s"},
      {Duration{1001}, "1.001\xC2\xB5s"},
      {milliseconds(2), "2ms"},
      {Duration{1'500'000}, "1.5ms"},
      {milliseconds(100), "100ms"},
      {Duration{999'999'999}, "999.999999ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {Duration{1'000'000'001}, "1.000000001s"},
      {seconds(90), "1m30s"},
      {minutes(3), "3m0s"},
      {milliseconds(120'500), "2m0.5s"},
      {hours(1), "1h0m0s"},
      {minutes(90), "1h30m0s"},
      {hours(1) + milliseconds(1), "1h0m0.001s"},
      {seconds(-1), "-1s"},
      {Duration{-1500}, "-1.5\xC2\xB5s"},
      {minutes(-90), "-1h30m0s"},
      {Duration{kMax}, "2562047h47m16.854775807s"},
      {Duration{kMin}, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count();
  }
}

// Every printed duration parses back to itself, and random text never crashes the parser.
TEST(ParseDuration, RoundTripsAndSurvivesRandomText) {
  // The fixed seed makes a failing input come up again on the next run.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 5000; ++i) {
    int64_t count = static_cast<int64_t>(rng());
    // The shift keeps the sign and stays below the width of 64 bits; a shift of 63 leaves 0 or -1.
    count >>= rng() % 64;  // spread over all magnitudes
    Duration d{count};
    EXPECT_EQ(parseDuration(formatDuration(d)), d) << count;
  }

  // The pieces favour near misses: a lone \xC2 is the first half of the micro sign, and two runs
  // of ten nines make a 20-digit number, more than 64 bits hold.
  const std::string alphabet[] = {"0",        "1",    "9",          ".", "-", "+",
                                  "h",        "m",    "s",          "n", "u", "\xC2\xB5",
                                  "\xCE\xBC", "\xC2", "9999999999", "x", " "};
  for (int i = 0; i < 5000; ++i) {
    std::string text;
    // Joins 0 to 11 pieces, so the empty text comes up too.
    for (size_t n = rng() % 12; n > 0; --n) text += alphabet[rng() % std::size(alphabet)];
    if (std::optional<Duration> d = parseDuration(text)) {
      // Durations are compared, not texts, since many spellings share one value: +5s prints as 5s.
      EXPECT_EQ(parseDuration(formatDuration(*d)), d) << text;
    }
  }
}

TEST(Quote, EscapesLikeStrconvQuote) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text 127.0.0.1:51821", R"("plain text 127.0.0.1:51821")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},                                    // é unchanged
      {"\xE6\x97\xA5\xF0\x9F\x98\x80", "\"\xE6\x97\xA5\xF0\x9F\x98\x80\""},  // 日 and an emoji
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD prints as itself
      {"\xff", R"("\xff")"},
      {"a\xff\xfe"
       "b",
       R"("a\xff\xfeb")"},
      {"\xC0\x80", R"("\xc0\x80")"},                  // overlong NUL
      {"\xE0\x80\xAF", R"("\xe0\x80\xaf")"},          // overlong '/'
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xE2\x82", R"("\xe2\x82")"},                  // cut short
      {"\xE2\x82"
       "A",
       R"("\xe2\x82A")"},
      {"\xC2\x80", R"("\u0080")"},              // C1 control
      {"\xC2\xA0", R"("\u00a0")"},              // no-break space
      {"\xC2\xAD", R"("\u00ad")"},              // soft hyphen
      {"\xE2\x80\x8B", R"("\u200b")"},          // zero-width space
      {"\xE2\x80\xA8", R"("\u2028")"},          // line separator
      {"\xE3\x80\x80", R"("\u3000")"},          // ideographic space
      {"\xEF\xBB\xBF", R"("\ufeff")"},          // byte order mark
      {"\xEE\x80\x80", R"("\ue000")"},          // private use
      {"\xEF\xBF\xBE", R"("\ufffe")"},          // noncharacter
      {"\xF0\x9F\xBF\xBF", R"("\U0001ffff")"},  // noncharacter above U+FFFF
      {"\xF4\x8F\xBF\xBD", R"("\U0010fffd")"},  // plane 16 private use
  };
  for (const auto& c : cases) {
    // The message shows the wanted form because the input itself may hold control characters or
    // broken UTF-8.
    EXPECT_EQ(quote(c.text), c.want) << c.want;
  }
}

}  // namespace
}  // namespace vell
