#pragma once
// Command-line options in the familiar single-dash style: "-port 8086", "--port=8086",
// "-insecure", "-insecure=false". Messages and the usage listing match Go's flag package byte for
// byte, since users and scripts compare them.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/duration.hpp"
#include "text/writer.hpp"

namespace vell {

// Go's strconv.ParseInt(text, 0, 64): an optional sign, then a "0x", "0o", "0b" or bare "0"
// base prefix, and underscores only between digits. Gives the value or the reason it has none:
// "parse error" or "value out of range".
struct FlagInt {
  int64_t value = 0;
  std::string_view error;  // empty on success
};
FlagInt parseFlagInt(std::string_view text);

class FlagSet {
 public:
  // name appears in "Usage of NAME:"; out receives every message and the usage listing.
  FlagSet(std::string name, Writer& out);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each defines an option and gives where its value lives for the life of the set. Defining a
  // name again replaces the earlier option in parsing and the listing.
  int64_t* intFlag(const std::string& name, int64_t def, const std::string& help);
  Duration* durationFlag(const std::string& name, Duration def, const std::string& help);
  std::string* stringFlag(const std::string& name, std::string def, const std::string& help);
  bool* boolFlag(const std::string& name, bool def, const std::string& help);

  // Parses the arguments after the mode word. False on failure, after the message and the usage
  // listing have been written.
  bool parse(const std::vector<std::string>& args);
  // Whether the last failure was "-h" or "-help".
  bool helpRequested() const { return helpRequested_; }
  // The arguments left over after the options.
  const std::vector<std::string>& args() const { return rest_; }
  // Writes "Usage of NAME:" and one entry per option, sorted by name.
  void printDefaults();

 private:
  enum class Kind { Int, Duration, String, Bool };
  struct Flag {
    std::string name;
    std::string help;
    Kind kind;
    int64_t intValue = 0;
    Duration durationValue{0};
    std::string stringValue;
    bool boolValue = false;
    std::string defaultText;  // empty when the default is the zero value
  };

  Flag& define(const std::string& name, const std::string& help, Kind kind);
  // Parses one option at args[next]; false on failure. Sets done once the options end.
  bool parseOne(const std::vector<std::string>& args, size_t& next, bool& done);
  // Give the value to a flag met by name; false (with the message written) when it is bad.
  bool setBool(Flag& flag, std::string_view name, std::optional<std::string_view> value);
  bool setValue(Flag& flag, std::string_view name, std::string_view value);
  bool fail(const std::string& message);

  std::string name_;
  Writer& out_;
  std::deque<Flag> storage_;  // a deque keeps the addresses handed out stable
  std::map<std::string, Flag*> byName_;
  std::vector<std::string> rest_;
  bool helpRequested_ = false;
};

}  // namespace vell
