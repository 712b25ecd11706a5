#include "net/borrowed.hpp"

#include <sys/mman.h>

namespace vell::lending {

void* mapPages(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void unmapPages(void* p, size_t bytes) {
  ::munmap(p, bytes);
}

void closeAtExit(Shelf& shelf, size_t bytes) {
  shelf.closed = true;
  while (shelf.top) {
    void* p = shelf.top;
    shelf.top = shelf.top->next;
    unmapPages(p, bytes);
  }
  shelf.count = 0;
}

}  // namespace vell::lending
