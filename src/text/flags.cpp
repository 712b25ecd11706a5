/*
 * Turns an argument list into typed option values. Each definition adds a record to a deque and
 * points the name map at it; the caller keeps a pointer into that record, so parsing stores a
 * result right where the caller reads it. Options therefore have to be defined before parse, which
 * takes one option at a time and stops at the first failure or the first word that is not an
 * option. Bad input leaves through one function that writes the message and then the listing.
 */
#include "text/flags.hpp"

#include <limits>
#include <optional>
#include <utility>

#include "text/quote.hpp"

namespace vell {

namespace {

constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

// Setting bit 0x20 turns 'A' to 'Z' into 'a' to 'z'. Other characters may change too, but none of
// them becomes a letter, so the result may only be compared with letters.
unsigned char lower(char c) {
  return static_cast<unsigned char>(c) | 0x20;
}

// Underscores may only separate digits, or a base prefix from a digit.
bool underscoresOk(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1F" passes, while "_1" and "1__2" fail at an underscore
    // that has no digit before it.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

}  // namespace

FlagInt parseFlagInt(std::string_view s) {
  if (s.empty()) return {0, kParseError};
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return {0, kParseError};
  // Keeps the base prefix, which s loses below, because the underscore check has to see it: in
  // "0_7" the underscore is valid only after the 0.
  const std::string_view unsignedText = s;

  uint64_t base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A lone "0" leaves no digits, so the loop is skipped and the value is 0. "0x" with nothing
      // after it also lands here and fails, since 'x' is no octal digit. "010" gives 8.
      base = 8;
      s.remove_prefix(1);
    }
  }

  // Digits are taken left to right, so an overflow is reported even if a bad character follows.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    uint64_t digit = 0;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<uint64_t>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      digit = static_cast<uint64_t>(lower(c) - 'a') + 10;
    } else {
      return {0, kParseError};
    }
    if (digit >= base) return {0, kParseError};
    // From cutoff on, the product would pass 64 bits. In base 10 cutoff is 1844674407370955162;
    // one less still multiplies to 18446744073709551610, and adding 6 to that wraps to 0, which
    // the comparison after the addition catches.
    if (n >= cutoff) return {0, kRangeError};
    n *= base;
    uint64_t next = n + digit;
    if (next < n) return {0, kRangeError};
    n = next;
  }
  // Runs after the digits, so a number that is too large reports the range error even when its
  // underscores are misplaced.
  if (underscores && !underscoresOk(unsignedText)) return {0, kParseError};

  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
  // The negative side reaches one further: 2^63 is refused without a sign but accepted after '-'.
  if (!negative && n >= kMinMagnitude) return {0, kRangeError};
  if (negative && n > kMinMagnitude) return {0, kRangeError};
  // Conversion to a signed type wraps since C++20, which gives the minimum for 2^63.
  return {negative ? static_cast<int64_t>(uint64_t{0} - n) : static_cast<int64_t>(n), {}};
}

FlagSet::FlagSet(std::string name, Writer& out) : name_(std::move(name)), out_(out) {}

// Defining a name again only repoints the map. The earlier record stays in the deque, so its
// pointer remains valid but parsing no longer writes through it.
FlagSet::Flag& FlagSet::define(const std::string& name, const std::string& help, Kind kind) {
  Flag& flag = storage_.emplace_back();
  flag.name = name;
  flag.help = help;
  flag.kind = kind;
  byName_[name] = &flag;
  return flag;
}

int64_t* FlagSet::intFlag(const std::string& name, int64_t def, const std::string& help) {
  Flag& flag = define(name, help, Kind::Int);
  flag.intValue = def;
  if (def != 0) flag.defaultText = std::to_string(def);
  return &flag.intValue;
}

Duration* FlagSet::durationFlag(const std::string& name, Duration def, const std::string& help) {
  Flag& flag = define(name, help, Kind::Duration);
  flag.durationValue = def;
  if (def != Duration{0}) flag.defaultText = formatDuration(def);
  return &flag.durationValue;
}

std::string* FlagSet::stringFlag(const std::string& name, std::string def,
                                 const std::string& help) {
  Flag& flag = define(name, help, Kind::String);
  // Has to come before the move below, which takes the text out of def.
  if (!def.empty()) flag.defaultText = quote(def);
  flag.stringValue = std::move(def);
  return &flag.stringValue;
}

bool* FlagSet::boolFlag(const std::string& name, bool def, const std::string& help) {
  Flag& flag = define(name, help, Kind::Bool);
  flag.boolValue = def;
  if (def) flag.defaultText = "true";
  return &flag.boolValue;
}

// Clears the help mark and the leftovers but not the option values, so a second call starts from
// what the first one stored.
bool FlagSet::parse(const std::vector<std::string>& args) {
  helpRequested_ = false;
  rest_.clear();
  size_t next = 0;
  bool done = false;
  bool ok = true;
  while (ok && !done && next < args.size()) ok = parseOne(args, next, done);
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return ok;
}

bool FlagSet::parseOne(const std::vector<std::string>& args, size_t& next, bool& done) {
  const std::string& arg = args[next];
  // An empty argument or a single "-" counts as an ordinary word. next stays put, so the word
  // becomes the first leftover, whereas "--" below is consumed.
  if (arg.size() < 2 || arg[0] != '-') {
    done = true;
    return true;
  }
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {
      ++next;
      done = true;
      return true;
    }
  }
  std::string_view name = std::string_view(arg).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
  ++next;

  std::optional<std::string_view> value;
  // Splits at the first '=', so "-a=b=c" gives the value "b=c". "-a=" gives an empty value, which
  // is not the same as none and takes no further argument.
  if (size_t eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }

  auto found = byName_.find(std::string(name));
  if (found == byName_.end()) {
    // Reached only after the lookup fails, so an option defined as "h" or "help" takes precedence
    // over the built-in listing.
    if (name == "help" || name == "h") {
      helpRequested_ = true;
      printDefaults();
      return false;
    }
    return fail("flag provided but not defined: -" + std::string(name));
  }
  Flag& flag = *found->second;

  if (flag.kind == Kind::Bool) return setBool(flag, name, value);
  if (!value) {
    if (next >= args.size()) return fail("flag needs an argument: -" + std::string(name));
    // The next argument is taken whatever it looks like, so "-port -1" gives -1 and is not read as
    // two options.
    value = args[next];
    ++next;
  }
  return setValue(flag, name, *value);
}

// A boolean never takes the next argument, so "-insecure hub.example" keeps the word.
bool FlagSet::setBool(Flag& flag, std::string_view name, std::optional<std::string_view> value) {
  if (!value) {
    flag.boolValue = true;
    return true;
  }
  std::optional<bool> parsed = parseBool(*value);
  if (!parsed) {
    return fail("invalid boolean value " + quote(*value) + " for -" + std::string(name) + ": " +
                std::string(kParseError));
  }
  flag.boolValue = *parsed;
  return true;
}

bool FlagSet::setValue(Flag& flag, std::string_view name, std::string_view value) {
  std::string_view reason;
  switch (flag.kind) {
    case Kind::Int: {
      FlagInt parsed = parseFlagInt(value);
      // Stored only on success; a bad value leaves the previous one in place.
      if (parsed.error.empty()) flag.intValue = parsed.value;
      reason = parsed.error;
      break;
    }
    case Kind::Duration:
      if (std::optional<Duration> parsed = parseDuration(value)) {
        flag.durationValue = *parsed;
      } else {
        reason = kParseError;
      }
      break;
    case Kind::String:
      flag.stringValue = std::string(value);
      break;
    // parseOne sends booleans to setBool before it gets here.
    case Kind::Bool:
      break;
  }
  if (!reason.empty()) {
    return fail("invalid value " + quote(value) + " for flag -" + std::string(name) + ": " +
                std::string(reason));
  }
  return true;
}

// The result is false in every case, so callers can return it directly as their own failure.
bool FlagSet::fail(const std::string& message) {
  out_.write(message + "\n");
  printDefaults();
  return false;
}

void FlagSet::printDefaults() {
  std::string text = "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : byName_) {
    // Marks where the entry begins, so its width decides the layout: "  -v" is 4 characters and
    // keeps its help on the line, "  -n int" is longer and does not.
    size_t start = text.size();
    text += "  -";
    text += name;
    switch (flag->kind) {
      case Kind::Int:
        text += " int";
        break;
      case Kind::Duration:
        text += " duration";
        break;
      case Kind::String:
        text += " string";
        break;
      case Kind::Bool:
        break;
    }
    // A one-letter boolean keeps its help on the same line; the four spaces before the tab
    // align for both 4- and 8-column tab stops.
    text += text.size() - start <= 4 ? "\t" : "\n    \t";
    for (char c : flag->help) {
      if (c == '\n') {
        text += "\n    \t";
      } else {
        text += c;
      }
    }
    if (!flag->defaultText.empty()) {
      text += " (default ";
      text += flag->defaultText;
      text += ')';
    }
    text += '\n';
  }
  out_.write(text);
}

}  // namespace vell
