// Duration text: whatever parses prints in a form that parses back to the same count, and every
// count prints in a form that parses back to itself.
#include "text/duration.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vell::Duration;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto d = vell::parseDuration(text)) {
    auto again = vell::parseDuration(vell::formatDuration(*d));
    if (!again || *again != *d) std::abort();
  }
  if (size >= 8) {
    int64_t n;
    std::memcpy(&n, data, 8);
    auto printed = vell::formatDuration(Duration(n));
    auto back = vell::parseDuration(printed);
    if (!back || back->count() != n) std::abort();
  }
  return 0;
}
