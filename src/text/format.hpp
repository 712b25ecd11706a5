#pragma once
// printf-style messages with the verbs the system's messages use: %s a text, an address or a
// duration; %d a decimal integer; %v the text of an error or value; %q a quoted text; %w the
// text of a wrapped error; %% a percent sign. Arguments are converted by type, so a wrong verb
// can never read memory it should not.
#include "base/error.hpp"
#include "text/duration.hpp"
#include "text/quote.hpp"

#include <concepts>
#include <string>
#include <string_view>

namespace vell {

namespace detail {
inline std::string text(std::string_view s) {
  return std::string(s);
}
inline std::string text(const std::string& s) {
  return s;
}
inline std::string text(const char* s) {
  return s ? s : "<nil>";
}
inline std::string text(std::integral auto n) {
  return std::to_string(n);
}
inline std::string text(Duration d) {
  return formatDuration(d);
}
inline std::string text(const error_code& ec) {
  return ec.message();
}
inline std::string text(const Error& e) {
  return e.text();
}
template <class T>
requires requires(const T& t) {
  t.toString();
}
std::string text(const T& t) {
  return t.toString();
}

std::string format(std::string_view fmt, const std::string* args, size_t count);
}  // namespace detail

template <class... Args>
std::string sprintf(std::string_view fmt, const Args&... args) {
  const std::string texts[] = {detail::text(args)..., std::string()};
  return detail::format(fmt, texts, sizeof...(Args));
}

}  // namespace vell
