#pragma once
// Memory that holds data only while it is in flight, lent by the thread that runs the I/O:
// a tunnel takes a block when data is ready and gives it back once the operation that uses it
// has completed, so an idle tunnel holds none and a thread needs about as many blocks as it has
// operations in flight at once. A block is never shared: whoever holds it has it to itself,
// across any suspension, until it is given back.
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace vell {

namespace lending {

// Blocks come from the allocator, which reuses their pages without a fault each time (fresh
// pages from the system cost a fault and a clearing per page touched, which under load
// measured more than the relay itself); the hub hands free pages back after bursts of closes.
void* allocate(size_t bytes, size_t align);  // throws std::bad_alloc
void release(void* p, size_t bytes, size_t align);

// The blocks of one size that a thread keeps for its next borrowers. Its fields are trivial so
// that a block given back while the thread is exiting finds them still there.
struct Shelf {
  struct Free {
    Free* next;
  };
  Free* top;
  unsigned count;
  bool closed;  // the thread is exiting: blocks given back are freed at once
};

// Frees a thread's shelves when the thread exits.
void closeAtExit(Shelf& shelf, size_t bytes, size_t align);

}  // namespace lending

template <class T>
class Borrowed {
  static_assert(std::is_trivially_destructible_v<T>, "a block is given back without a destructor");

 public:
  // Blocks a thread keeps beyond those in use: the usual case is that a block is given back
  // before the next tunnel takes one (the write that used it finished at once), and whatever a
  // thread keeps stays with it after a burst of traffic.
  static constexpr unsigned kKeep = 1;

  Borrowed() = default;
  Borrowed(Borrowed&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Borrowed& operator=(Borrowed&& o) noexcept {
    if (this != &o) {
      giveBack();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Borrowed() { giveBack(); }

  // A block from this thread's shelf, or a new one; its contents are whatever the last
  // borrower left (T's default member initialisers run again).
  static Borrowed take() {
    Borrowed b;
    lending::Shelf& s = shelf();
    void* p;
    if (s.top) {
      p = s.top;
      s.top = s.top->next;
      --s.count;
    } else {
      p = lending::allocate(kBytes, kAlign);
    }
    b.p_ = ::new (p) T;
    return b;
  }

  void giveBack() {
    if (!p_) return;
    void* p = std::exchange(p_, nullptr);
    lending::Shelf& s = shelf();
    if (s.closed || s.count >= kKeep) {
      lending::release(p, kBytes, kAlign);
      return;
    }
    s.top = ::new (p) lending::Shelf::Free{s.top};
    ++s.count;
  }

  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() const { return *p_; }
  T* operator->() const { return p_; }

 private:
  static constexpr size_t kBytes = sizeof(T) > sizeof(lending::Shelf::Free)
                                       ? sizeof(T)
                                       : sizeof(lending::Shelf::Free);
  static constexpr size_t kAlign = alignof(T) > alignof(lending::Shelf::Free)
                                       ? alignof(T)
                                       : alignof(lending::Shelf::Free);

  static lending::Shelf& shelf() {
    static thread_local lending::Shelf s{};
    // Registered on the thread's first use; its destructor frees what the shelf still holds.
    static thread_local struct Closer {
      Closer() = default;
      ~Closer() { lending::closeAtExit(s, kBytes, kAlign); }
    } closer;
    (void)&closer;
    return s;
  }

  T* p_ = nullptr;
};

}  // namespace vell
