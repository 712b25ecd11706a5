#pragma once
#include <string>
#include <string_view>

namespace vell {

// The %q form of a text: double quotes around it, with backslash escapes for double quotes,
// backslashes, characters that cannot be printed and bytes that are not valid UTF-8
// (\a \b \f \n \r \t \v, \xNN, \uNNNN, \UNNNNNNNN), as Go's strconv.Quote writes it.
std::string quote(std::string_view text);

}  // namespace vell
