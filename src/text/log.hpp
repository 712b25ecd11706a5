#pragma once
// The process logger: "vell-ducto: ", the local date and time, the message; one write per line
// under its own lock, so lines from several threads never interleave.
#include "text/format.hpp"
#include "text/writer.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace vell {

// Where a mode's log lines go: takes one formatted message. Empty means silence.
using LogFunc = std::function<void(std::string_view message)>;

class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit Logger(Writer& out, Clock clock = {});

  // Writes one line; safe from any thread. The clock is read once, when the call begins.
  void print(std::string_view message);

  template <class... Args>
  void logf(std::string_view fmt, const Args&... args) {
    print(sprintf(fmt, args...));
  }

  // The print operation as a LogFunc, for the Logf field of Server and Client.
  LogFunc func() {
    return [this](std::string_view m) { print(m); };
  }

 private:
  Writer& out_;
  Clock clock_;
  std::mutex mu_;
};

// The header of a log line for a given moment: "vell-ducto: 2026/03/07 09:05:03 ".
std::string logHeader(std::chrono::system_clock::time_point t);

}  // namespace vell
