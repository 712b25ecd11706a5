#include "net/memory_reserve.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

namespace vell {

namespace {

// Many small blocks rather than one large one: each fits what a failed allocation inside a
// handler needs, comes from and goes back to the heap that the next allocation is served from
// (one large block would be a mapping of its own), and refills as soon as the closed
// connections have freed that much, however scattered. Drawn one at a time, it lasts for many
// failures.
constexpr int kBlocks = 32;
constexpr size_t kBlockBytes = 32 << 10;  // 1 MiB in all

std::atomic<void*> blocks[kBlocks];
std::atomic<bool> drawn{false};
std::atomic<bool> installed{false};
std::mutex refilling;

// operator new calls this when malloc fails and tries again once it returns.
void drawOnReserve() {
  for (auto& b : blocks) {
    if (void* p = b.exchange(nullptr)) {
      drawn.store(true);
      std::free(p);
      return;
    }
  }
  throw std::bad_alloc();
}

// Room for as much again as the reserve, taken and given back at once: memory counts as back
// only when there is some beyond the reserve, or the first tunnel admitted would use up what
// was just refilled and fail in turn.
bool roomBeyond() {
  void* probe[kBlocks] = {};
  bool room = true;
  for (auto& p : probe) room = room && (p = std::malloc(kBlockBytes));
  for (void* p : probe) std::free(p);
  return room;
}

// Fills the empty places; false when memory is still short.
bool refill() {
  std::lock_guard lock(refilling);
  drawn.store(false);
  for (auto& b : blocks) {
    if (b.load()) continue;
    void* p = std::malloc(kBlockBytes);
    if (!p) {
      drawn.store(true);
      return false;
    }
    b.store(p);
  }
  if (!roomBeyond()) drawn.store(true);
  return !drawn.load();
}

}  // namespace

void installMemoryReserve() {
  if (installed.exchange(true)) return;
  refill();
  std::set_new_handler(drawOnReserve);
}

bool memoryReserveWhole() {
  return !drawn.load(std::memory_order_relaxed) || refill();
}

}  // namespace vell
