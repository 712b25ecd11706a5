#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vell {

// Durations are signed 64-bit counts of nanoseconds.
using Duration = std::chrono::nanoseconds;

// Duration text such as "180s", "1h30m", "1.5m", "-2us", "0": one or more decimal numbers, each
// with an optional fraction and a unit (ns, us, µs, μs, ms, s, m, h), an optional sign.
// Gives nothing for malformed text or a value beyond the 64-bit range.
std::optional<Duration> parseDuration(std::string_view text);

// The printed form: "3m0s", "1.5s", "0s", "1h30m0s", "2ms", "1.5µs", "-1s".
std::string formatDuration(Duration d);

}  // namespace vell
