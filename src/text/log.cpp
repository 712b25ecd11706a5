/*
 * Completes each line, header and newline included, before taking the lock, which covers only the
 * write.
 */
#include "text/log.hpp"

#include <ctime>

namespace vell {

Logger::Logger(Writer& out, Clock clock) : out_(out), clock_(std::move(clock)) {}

std::string logHeader(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[64];
  std::snprintf(buf, sizeof buf, "vell-ducto: %04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

void Logger::print(std::string_view message) {
  // An empty clock means the system clock. Since the time is read before locking, lines from
  // several threads may appear slightly out of time order.
  auto now = clock_ ? clock_() : std::chrono::system_clock::now();
  std::string line = logHeader(now);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(mu_);
  out_.write(line);
}

}  // namespace vell
