#pragma once
// A completion counter whose wait is awaitable, so waiting never blocks an I/O thread.
#include "net/done.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <mutex>
#include <optional>

namespace vell {

class WaitGroup {
 public:
  // Safe from any thread.
  void add(int64_t n = 1);
  void done();
  // Completes when the count is 0, at once when it already is.
  boost::asio::awaitable<void> wait();

 private:
  std::mutex mu_;
  int64_t count_ = 0;
  // Made by the first waiter while the count is above 0; fired and dropped when it reaches 0.
  std::optional<DoneSignal> zero_;
};

}  // namespace vell
