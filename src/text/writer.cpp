/*
 * Writes text to a file descriptor, going on after short writes and EINTR and dropping the rest on
 * other errors.
 */
#include "text/writer.hpp"

#include <unistd.h>
#include <cerrno>

namespace vell {

void FdWriter::write(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace vell
