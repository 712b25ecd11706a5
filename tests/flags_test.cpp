#include "text/flags.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/usage.hpp"
#include "text/writer.hpp"

namespace vell {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using Args = std::vector<std::string>;

// One option of each kind, plus a one-letter boolean that defaults to true and has a two-line
// help text, so the listing shows every layout.
const std::string kUsage =
    "Usage of test:\n"
    "  -hub string\n"
    "    \thub URL\n"
    "  -idle duration\n"
    "    \tidle limit (default 3m0s)\n"
    "  -insecure\n"
    "    \tskip checks\n"
    "  -listen string\n"
    "    \tlocal address (default \"127.0.0.1:51821\")\n"
    "  -port int\n"
    "    \tTCP port (default 8086)\n"
    "  -v\tverbose\n"
    "    \tsecond line (default true)\n";

// A fresh set with the sample options; the tables build one per case.
struct SampleSet {
  // Definitions deliberately out of order: the listing sorts them.
  StringWriter out;
  // Members are built in the order they are declared, so `out` has to stay above `set`, which
  // writes to it, and `set` above the pointers it hands out.
  FlagSet set{"test", out};
  // The value behind each pointer already holds the default before any parse, which is what lets
  // values() run after an empty argument list.
  int64_t* port = set.intFlag("port", 8086, "TCP port");
  bool* insecure = set.boolFlag("insecure", false, "skip checks");
  Duration* idle = set.durationFlag("idle", minutes(3), "idle limit");
  std::string* hub = set.stringFlag("hub", "", "hub URL");
  std::string* listen = set.stringFlag("listen", "127.0.0.1:51821", "local address");
  bool* verbose = set.boolFlag("v", true, "verbose\nsecond line");

  // Puts all six options in one string of fixed order, so a single comparison also catches an
  // option that changed when a case meant to touch only another one.
  std::string values() const {
    return "port=" + std::to_string(*port) + " idle=" + formatDuration(*idle) + " hub=" + *hub +
           " listen=" + *listen + " insecure=" + (*insecure ? "1" : "0") +
           " v=" + (*verbose ? "1" : "0");
  }
};

// What values() gives for an untouched set. It is also the expected result when arguments are
// present but the options end before the first of them, as with "word -port 1".
const std::string kDefaults = "port=8086 idle=3m0s hub= listen=127.0.0.1:51821 insecure=0 v=1";

// No parse is needed before the listing. An empty string or a false default gets no "(default
// ...)" note, so hub and insecure show none, while a string default appears in quotes. Further
// help lines are indented like the first.
TEST(FlagSet, PrintDefaultsListsSortedWithTypesAndDefaults) {
  SampleSet s;
  s.set.printDefaults();
  EXPECT_EQ(s.out.text(), kUsage);
}

// `values` is compared with SampleSet::values() and `rest` with what args() returns once the parse
// has succeeded.
struct ParseOk {
  Args args;
  std::string values;
  Args rest;
};

// The next argument is taken as a value before it is looked at as anything else. In "-hub -- x"
// the "--" becomes hub's value and so does not end the options; "x" does, as the first plain word,
// and it alone is left over.
TEST(FlagSet, ParsesOptionsAndLeavesTheRest) {
  const ParseOk cases[] = {
      {{}, kDefaults, {}},
      {{"-port", "9000", "rest"},
       "port=9000 idle=3m0s hub= listen=127.0.0.1:51821 insecure=0 v=1",
       {"rest"}},
      {{"--port=9000"}, "port=9000 idle=3m0s hub= listen=127.0.0.1:51821 insecure=0 v=1", {}},
      {{"-port=-0x10"}, "port=-16 idle=3m0s hub= listen=127.0.0.1:51821 insecure=0 v=1", {}},
      // The first plain word or a lone dash ends the options.
      {{"word", "-port", "1"}, kDefaults, {"word", "-port", "1"}},
      {{"-", "-port", "1"}, kDefaults, {"-", "-port", "1"}},
      {{"", "-port", "1"}, kDefaults, {"", "-port", "1"}},
      // "--" ends them too and is consumed; a second one is a plain argument.
      {{"--", "-port", "1"}, kDefaults, {"-port", "1"}},
      {{"-port", "1", "--", "--"},
       "port=1 idle=3m0s hub= listen=127.0.0.1:51821 insecure=0 v=1",
       {"--"}},
      // A value is everything after the first '=', and may be empty.
      {{"-hub==a=b"}, "port=8086 idle=3m0s hub==a=b listen=127.0.0.1:51821 insecure=0 v=1", {}},
      {{"-listen="}, "port=8086 idle=3m0s hub= listen= insecure=0 v=1", {}},
      // A non-boolean takes the next argument whatever it looks like.
      {{"-hub", "-port"},
       "port=8086 idle=3m0s hub=-port listen=127.0.0.1:51821 insecure=0 v=1",
       {}},
      {{"-hub", "--", "x"},
       "port=8086 idle=3m0s hub=-- listen=127.0.0.1:51821 insecure=0 v=1",
       {"x"}},
      {{"-idle", "1h30m"}, "port=8086 idle=1h30m0s hub= listen=127.0.0.1:51821 insecure=0 v=1", {}},
      {{"-idle=0"}, "port=8086 idle=0s hub= listen=127.0.0.1:51821 insecure=0 v=1", {}},
      // A boolean never takes the next argument.
      {{"-insecure", "false"},
       "port=8086 idle=3m0s hub= listen=127.0.0.1:51821 insecure=1 v=1",
       {"false"}},
      {{"--insecure=T", "-v=0"},
       "port=8086 idle=3m0s hub= listen=127.0.0.1:51821 insecure=1 v=0",
       {}},
      // The last occurrence wins.
      {{"-port", "1", "--port", "2", "-v=false", "-v"},
       "port=2 idle=3m0s hub= listen=127.0.0.1:51821 insecure=0 v=1",
       {}},
  };
  for (const ParseOk& c : cases) {
    // Each case needs its own set, because parsed values stay in the set and would show up in the
    // next case's values().
    SampleSet s;
    std::string label = ::testing::PrintToString(c.args);
    // The parser's own message is in `out`, so it is printed when a case that should succeed is
    // refused.
    ASSERT_TRUE(s.set.parse(c.args)) << label << "\n" << s.out.text();
    // A successful parse must be silent, since a failure is the only thing besides help that
    // writes.
    EXPECT_EQ(s.out.text(), "") << label;
    EXPECT_EQ(s.values(), c.values) << label;
    EXPECT_EQ(s.set.args(), c.rest) << label;
    EXPECT_FALSE(s.set.helpRequested()) << label;
  }
}

// `message` has no line end of its own; the check adds it together with the listing.
struct ParseFail {
  Args args;
  std::string message;  // the line before the listing
};

// Messages about a known or unknown name use one dash however it was typed, so "--nope=3" is
// reported as "-nope", while a syntax error repeats the argument unchanged. Bad values are quoted
// with escapes, so a line feed shows as \n. An integer that is too large has its own wording, but
// a duration one past the 64-bit limit is still a "parse error".
TEST(FlagSetFailure, WritesTheMessageThenTheListing) {
  const ParseFail cases[] = {
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-port", "1", "-=", "word"}, "bad flag syntax: -="},
      {{"-Port", "1"}, "flag provided but not defined: -Port"},
      {{"--nope=3"}, "flag provided but not defined: -nope"},
      {{"-hu"}, "flag provided but not defined: -hu"},
      {{"-insecure=yes"}, "invalid boolean value \"yes\" for -insecure: parse error"},
      {{"-insecure="}, "invalid boolean value \"\" for -insecure: parse error"},
      {{"-v=\n"}, "invalid boolean value \"\\n\" for -v: parse error"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-hub", "x", "--hub"}, "flag needs an argument: -hub"},
      {{"-port", "12x"}, "invalid value \"12x\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-port", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {{"-idle", "5"}, "invalid value \"5\" for flag -idle: parse error"},
      {{"-idle=1h\xff"}, "invalid value \"1h\\xff\" for flag -idle: parse error"},
      {{"-idle", "9223372036854775808ns"},
       "invalid value \"9223372036854775808ns\" for flag -idle: parse error"},
      // Parsing stops at the first failure.
      {{"-port", "x", "-nope"}, "invalid value \"x\" for flag -port: parse error"},
  };
  for (const ParseFail& c : cases) {
    SampleSet s;
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_FALSE(s.set.parse(c.args)) << label;
    // The whole output is compared, so a message written twice or a second error after the first
    // would fail here.
    EXPECT_EQ(s.out.text(), c.message + "\n" + kUsage) << label;
    EXPECT_FALSE(s.set.helpRequested()) << label;
  }
}

// The sample set defines neither h nor help, so these names work without a definition. A value
// given to them is ignored, and parsing stops there: "-h -nope" never reports the unknown option.
// The parse still returns false, and helpRequested() is what tells this apart from an error.
TEST(FlagSet, HelpPrintsOnlyTheListing) {
  for (const Args& args : {Args{"-h"}, Args{"--help"}, Args{"-help=1"}, Args{"--h=x"},
                           Args{"-port", "1", "-h", "-nope"}}) {
    SampleSet s;
    std::string label = ::testing::PrintToString(args);
    EXPECT_FALSE(s.set.parse(args)) << label;
    EXPECT_TRUE(s.set.helpRequested()) << label;
    EXPECT_EQ(s.out.text(), kUsage) << label;
  }
  // A later successful parse clears the request.
  SampleSet s;
  // The same set is used for both parses here on purpose, to show that the request does not
  // outlive the call that raised it.
  EXPECT_FALSE(s.set.parse({"-h"}));
  EXPECT_TRUE(s.set.helpRequested());
  EXPECT_TRUE(s.set.parse({}));
  EXPECT_FALSE(s.set.helpRequested());
}

TEST(FlagSet, BooleanAcceptsExactlyGoSpellings) {
  SampleSet s;
  // The option is set to the opposite value through its pointer before each parse, so a value left
  // from the previous spelling cannot make the check pass.
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    *s.insecure = false;
    EXPECT_TRUE(s.set.parse({std::string("-insecure=") + yes})) << yes;
    EXPECT_TRUE(*s.insecure) << yes;
  }
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
    *s.insecure = true;
    EXPECT_TRUE(s.set.parse({std::string("-insecure=") + no})) << no;
    EXPECT_FALSE(*s.insecure) << no;
  }
  // Spelling must match exactly: mixed case such as "tRUE" is refused, and surrounding spaces are
  // not trimmed.
  for (const char* bad : {"tRUE", "yes", "on", "2", " true", "true "}) {
    EXPECT_FALSE(s.set.parse({std::string("-insecure=") + bad})) << bad;
  }
}

TEST(FlagSetListing, ServerAndClientSets) {
  StringWriter serverOut;
  FlagSet server("server", serverOut);
  server.intFlag("port", 8086, "TCP port on 127.0.0.1 the web server passes /vell-tunnel to");
  server.intFlag("wireguard-port", 51820, "WireGuard's UDP port on this machine");
  server.intFlag("max-conns", 512, "tunnels served at once");
  server.durationFlag("idle", seconds(180), "close a tunnel silent for this long");
  server.printDefaults();
  EXPECT_EQ(serverOut.text(), test::kServerListing);

  StringWriter clientOut;
  FlagSet client("client", clientOut);
  client.stringFlag("hub", "", "hub URL");
  client.stringFlag("listen", "127.0.0.1:51821", "local UDP address WireGuard is aimed at");
  client.stringFlag("ca", "", "CA file");
  client.stringFlag("server-name", "", "TLS name");
  client.boolFlag("insecure", false, "skip certificate checks");
  client.boolFlag("insecure-fallback", false, "retry without checks");
  client.printDefaults();
  EXPECT_EQ(clientOut.text(),
            "Usage of client:\n"
            "  -ca string\n"
            "    \tCA file\n"
            "  -hub string\n"
            "    \thub URL\n"
            "  -insecure\n"
            "    \tskip certificate checks\n"
            "  -insecure-fallback\n"
            "    \tretry without checks\n"
            "  -listen string\n"
            "    \tlocal UDP address WireGuard is aimed at (default \"127.0.0.1:51821\")\n"
            "  -server-name string\n"
            "    \tTLS name\n");
}

// Only a boolean with a one-letter name keeps its help on the same line, and it keeps the tab even
// when the help is empty. A type word after the name moves the help to the next line, where an
// empty help still leaves the space before "(default".
TEST(FlagSetListing, DefaultsAreQuotedAndOneLetterTypedNamesBreakTheLine) {
  StringWriter out;
  FlagSet set("x", out);
  set.stringFlag("s", "a\"b\n", "text");
  // The lowest 64-bit value has no positive counterpart, so printing it by negating first would
  // overflow.
  set.intFlag("n", std::numeric_limits<int64_t>::min(), "");
  // The count is in nanoseconds: -1500 of them print as -1.5 microseconds, with the micro sign as
  // two UTF-8 bytes.
  set.durationFlag("d", Duration{-1500}, "wait");
  set.boolFlag("b", false, "");
  set.printDefaults();
  EXPECT_EQ(out.text(),
            "Usage of x:\n"
            "  -b\t\n"
            "  -d duration\n"
            "    \twait (default -1.5\xC2\xB5s)\n"
            "  -n int\n"
            "    \t (default -9223372036854775808)\n"
            "  -s string\n"
            "    \ttext (default \"a\\\"b\\n\")\n");
}

// After the second definition only the new option is parsed and listed. The first pointer must
// remain readable and keep its default, because a caller may still hold it. "0x10" arrives as
// plain text, which shows that the string option and not the integer one received it.
TEST(FlagSet, RedefiningANameReplacesTheOption) {
  StringWriter out;
  FlagSet set("x", out);
  int64_t* first = set.intFlag("n", 1, "first");
  std::string* second = set.stringFlag("n", "", "second");
  ASSERT_TRUE(set.parse({"-n", "0x10"}));
  EXPECT_EQ(*first, 1);
  EXPECT_EQ(*second, "0x10");
  set.printDefaults();
  EXPECT_EQ(out.text(), "Usage of x:\n  -n string\n    \tsecond\n");
}

// A prefix picks the base, and a bare leading zero means octal, so "017" is 15. An underscore may
// stand between digits or right after a prefix: "0x_1f96" is 4096 + 3840 + 144 + 6 = 8086.
// Doubled, leading and trailing underscores are syntax errors.
TEST(ParseFlagInt, BasesUnderscoresAndRange) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const std::string_view syntax = "parse error";
  const std::string_view range = "value out of range";
  const struct {
    std::string text;
    int64_t value;
    std::string_view error;
  } cases[] = {
      {"0", 0, {}},
      {"-0", 0, {}},
      {"42", 42, {}},
      {"+42", 42, {}},
      {"-42", -42, {}},
      {"0x1f", 31, {}},
      {"0X1F", 31, {}},
      {"-0xA", -10, {}},
      {"0o17", 15, {}},
      {"0O17", 15, {}},
      {"017", 15, {}},
      {"0b101", 5, {}},
      {"0B101", 5, {}},
      {"8_086", 8086, {}},
      {"0x_1f96", 8086, {}},
      {"0_7", 7, {}},
      {"-1_000", -1000, {}},
      {"0b_1_0", 2, {}},
      {"9223372036854775807", kMax, {}},
      {"-9223372036854775808", kMin, {}},
      {"0x7fffffffffffffff", kMax, {}},
      {"-0x8000000000000000", kMin, {}},
      {"-0o1000000000000000000000", kMin, {}},
      {"", 0, syntax},
      {"-", 0, syntax},
      {"+", 0, syntax},
      {"--1", 0, syntax},
      {"+-1", 0, syntax},
      {"0x", 0, syntax},
      {"0b", 0, syntax},
      {"0o", 0, syntax},
      {"08", 0, syntax},
      {"0b2", 0, syntax},
      {"0o8", 0, syntax},
      {"0xg", 0, syntax},
      {"_8086", 0, syntax},
      {"80__86", 0, syntax},
      {"8086_", 0, syntax},
      {"0x_", 0, syntax},
      {"0_x1", 0, syntax},
      {" 1", 0, syntax},
      {"1 ", 0, syntax},
      {"1e3", 0, syntax},
      {"1.0", 0, syntax},
      {"\xff", 0, syntax},
      {"9223372036854775808", 0, range},
      {"-9223372036854775809", 0, range},
      {"0x8000000000000000", 0, range},
      {"18446744073709551615", 0, range},
      {"18446744073709551616", 0, range},
      {"0xffffffffffffffffff", 0, range},
      // Overflow found while scanning wins over a bad character after it, not before it.
      {"99999999999999999999x", 0, range},
      {"99999999999999999999_", 0, range},
      {"x99999999999999999999", 0, syntax},
      {"9_99999999999999999999", 0, range},
  };
  for (const auto& c : cases) {
    FlagInt got = parseFlagInt(c.text);
    EXPECT_EQ(got.error, c.error) << c.text;
    // The value is compared only for rows without an error; the 0 in the error rows is a filler
    // and promises nothing about what a failed call returns.
    if (c.error.empty()) {
      EXPECT_EQ(got.value, c.value) << c.text;
    }
  }
}

// Random decimal text against 128-bit arithmetic, concentrated near the 64-bit limits.
TEST(ParseFlagInt, AgreesWithWideArithmetic) {
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string text = rng() % 2 ? "-" : "";
    // Lengths run from 1 to 21 digits. The 64-bit limits have 19, so both sides of the range are
    // reached.
    size_t length = 1 + rng() % 21;
    for (size_t n = 0; n < length; ++n) text += static_cast<char>('0' + rng() % 10);
    size_t first = text[0] == '-' ? 1 : 0;
    // A leading zero would switch the parser to base 8 while the sum below is decimal. Only longer
    // texts are skipped: "-07" has size 3, above first + 1 = 2, but "-0" has size 2 and stays.
    if (text.size() > first + 1 && text[first] == '0') continue;  // octal, covered above
    // Twenty-one digits stay below 10^21, far inside 128 bits, so the expected value itself cannot
    // overflow.
    __int128 want = 0;
    for (char c : text) {
      if (c != '-') want = want * 10 + (c - '0');
    }
    if (text[0] == '-') want = -want;
    FlagInt got = parseFlagInt(text);
    // The negative side reaches one further than the positive, so the range is tested after the
    // sign is applied.
    bool fits =
        want >= std::numeric_limits<int64_t>::min() && want <= std::numeric_limits<int64_t>::max();
    if (fits) {
      EXPECT_TRUE(got.error.empty()) << text;
      EXPECT_EQ(got.value, static_cast<int64_t>(want)) << text;
    } else {
      EXPECT_EQ(got.error, "value out of range") << text;
    }
  }
}

// Random argument vectors: nothing crashes, success writes nothing, failure always ends with the
// listing, and the left-over arguments are a tail of the input.
TEST(FlagSetFuzz, RandomArgumentsKeepTheContract) {
  std::mt19937_64 rng(2024);
  // Zero and empty defaults are left out of the listing, which is why only the duration shows one.
  // This text must match the definitions made inside the loop.
  const std::string usage =
      "Usage of fuzz:\n"
      "  -b\tswitch\n"
      "  -d duration\n"
      "    \twait (default 1s)\n"
      "  -n int\n"
      "    \tnumber\n"
      "  -s string\n"
      "    \ttext\n";
  // Dashes, '=', the defined names, digits and units are mixed so that many arguments come close
  // to real options. The broken and multi-byte characters test the quoting in messages.
  const std::string pieces[] = {"-",          "--", "=",    "a",        "b", "d", "n",
                                "s",          "h",  "help", "0",        "1", "x", "_",
                                "9999999999", "ms", "\xff", "\xC2\xB5", " ", ""};
  for (int i = 0; i < 5000; ++i) {
    Args args;
    // Up to five arguments of up to five pieces each; either count may be zero, so empty lists and
    // empty arguments occur too.
    for (size_t n = rng() % 6; n > 0; --n) {
      std::string arg;
      for (size_t k = rng() % 6; k > 0; --k) {
        // About one piece in eight is an arbitrary byte, which can be a zero byte, so arguments
        // need not be printable or end where a C string would.
        if (rng() % 8 == 0) {
          arg += static_cast<char>(rng() % 256);
        } else {
          arg += pieces[rng() % std::size(pieces)];
        }
      }
      args.push_back(arg);
    }
    StringWriter out;
    FlagSet set("fuzz", out);
    set.intFlag("n", 0, "number");
    set.durationFlag("d", seconds(1), "wait");
    set.stringFlag("s", "", "text");
    set.boolFlag("b", false, "switch");
    std::string label = ::testing::PrintToString(args);
    bool ok = set.parse(args);
    std::string text = out.text();
    if (ok) {
      EXPECT_EQ(text, "") << label;
      const Args& rest = set.args();
      // This must stop the test on failure: with more left-over arguments than were given, the
      // iterator below would point before the start of `args`.
      ASSERT_LE(rest.size(), args.size()) << label;
      EXPECT_TRUE(std::equal(rest.begin(), rest.end(),
                             args.end() - static_cast<std::ptrdiff_t>(rest.size())))
          << label;
    } else {
      // Guards the subtraction below, which is unsigned and would wrap if the output were shorter
      // than the listing. Equal sizes are allowed because a help request writes the listing alone.
      ASSERT_GE(text.size(), usage.size()) << label;
      EXPECT_EQ(text.substr(text.size() - usage.size()), usage) << label;
    }
  }
}

}  // namespace
}  // namespace vell
