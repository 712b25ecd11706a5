/*
 * Fills verbs from left to right with texts converted beforehand; only q changes its text, by
 * quoting, and surplus arguments are ignored.
 */
#include "text/format.hpp"

namespace vell::detail {

std::string format(std::string_view fmt, const std::string* args, size_t count) {
  std::string out;
  out.reserve(fmt.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%' || i + 1 == fmt.size()) {
      out.push_back(c);
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // With no argument left, "%d" becomes "%!d(MISSING)" and formatting goes on.
    if (next >= count) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const std::string& arg = args[next++];
    out += verb == 'q' ? quote(arg) : arg;
  }
  return out;
}

}  // namespace vell::detail
