#pragma once
// What the two answer targets share: the answer's bytes from an in-memory peer, in pieces of a
// size the input chooses and then ended; one reader run to its end; and what the reader left for
// the next one.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

class AnswerPeer {
 public:
  // piece: the size of each delivery; 0 for whatever is there.
  AnswerPeer(std::string_view bytes, size_t piece) : stream_(context()) {
    context().restart();
    if (piece > 0) stream_.read_size(piece);
    stream_.append(bytes);
    stream_.close_remote();
  }

  boost::beast::test::stream& stream() { return stream_; }

  // Runs reader (a function giving an awaitable) to its end; an exception is a finding.
  template <class Reader>
  void run(Reader&& reader) {
    boost::asio::co_spawn(context(), std::forward<Reader>(reader), [](std::exception_ptr e) {
      if (e) std::abort();
    });
    context().run();
  }

  // What the reader left: the bytes still in its buffer, then those it never took.
  std::string rest(const boost::beast::flat_buffer& buffer) {
    auto held = buffer.data();
    std::string after(static_cast<const char*>(held.data()), held.size());
    boost::system::error_code ec;
    boost::asio::read(stream_, boost::asio::dynamic_buffer(after), ec);
    return after;
  }

 private:
  // One context for every input: making one costs more system calls than a whole input.
  static boost::asio::io_context& context() {
    static boost::asio::io_context ioc;
    return ioc;
  }
  boost::beast::test::stream stream_;
};

}  // namespace fuzz
