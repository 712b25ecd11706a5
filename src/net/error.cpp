/*
 * Gives the program's own failures an error category and builds the chains of Error. An Error
 * points to an immutable node that its copies share, and a null node means no error.
 */
#include "net/error.hpp"

#include <boost/asio/error.hpp>

namespace vell {

namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "vell"; }
  std::string message(int ev) const override {
    switch (static_cast<errc>(ev)) {
      case errc::eof:
        return "EOF";
      case errc::unexpected_eof:
        return "unexpected EOF";
      case errc::too_big:
        return "datagram does not fit one frame (65535 bytes at most)";
      case errc::timeout:
        return "i/o timeout";
      case errc::closed:
        return "use of closed network connection";
    }
    // Any int can reach message(), so values outside the enum need an answer as well.
    return "unknown error";
  }
};

}  // namespace

// Categories without an id compare by address, so every code must refer to this single instance.
const boost::system::error_category& vellCategory() {
  static const Category category;
  return category;
}

error_code make_error_code(errc e) {
  return {static_cast<int>(e), vellCategory()};
}

bool isTimeout(const error_code& ec) {
  return ec == errc::timeout || ec == boost::asio::error::timed_out;
}

// A success code leaves node_ null, so the Error tests false; the constructor taking a text makes
// an error even with a default code.
Error::Error(error_code ec) {
  if (ec) node_ = std::make_shared<const Node>(Node{ec.message(), ec, nullptr});
}

Error::Error(std::string text, error_code ec)
    : node_(std::make_shared<const Node>(Node{std::move(text), ec, nullptr})) {}

// The wrapper's own code stays empty; any() and is() find the platform's code by walking to the
// cause. An empty cause is stored as null.
Error Error::wrap(std::string text, Error cause) {
  Error e;
  e.node_ = std::make_shared<const Node>(
      Node{std::move(text), {}, cause ? std::make_shared<const Error>(std::move(cause)) : nullptr});
  return e;
}

const std::string& Error::text() const {
  static const std::string none;
  return node_ ? node_->text : none;
}

bool wouldBlock(const error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

}  // namespace vell
