#pragma once
// Byte sinks for standard output and standard error: every message goes out with one write call,
// and failures to write are ignored, as users of a logging process expect.
#include <mutex>
#include <string>
#include <string_view>

namespace vell {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes the whole text with one write; errors are ignored. Safe from any thread.
  virtual void write(std::string_view text) = 0;
};

// A file descriptor (1 or 2 in the process). One write(2) per call; a short write is retried
// for the rest, EINTR is retried, every other failure is dropped.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void write(std::string_view text) override;

 private:
  int fd_;
};

// Collects everything written, for tests.
class StringWriter final : public Writer {
 public:
  void write(std::string_view text) override {
    std::lock_guard lock(mu_);
    text_.append(text);
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace vell
