#include "net/borrowed.hpp"

namespace vell::lending {

void* allocate(size_t bytes, size_t align) {
  return ::operator new(bytes, std::align_val_t(align));
}

void release(void* p, size_t /*bytes*/, size_t align) {
  // The unsized form: clang declares sized deallocation only when asked to.
  ::operator delete(p, std::align_val_t(align));
}

void closeAtExit(Shelf& shelf, size_t bytes, size_t align) {
  shelf.closed = true;
  while (shelf.top) {
    void* p = shelf.top;
    shelf.top = shelf.top->next;
    release(p, bytes, align);
  }
  shelf.count = 0;
}

}  // namespace vell::lending
