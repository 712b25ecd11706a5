#pragma once
#include <string_view>

namespace vell {
// Shown by the version line, both start lines and the client's user agent.
inline constexpr std::string_view kVersion = VELL_VERSION;
}  // namespace vell
