/*
 * Gives the program's own failures an error category and builds the Error values that carry them.
 * A code made from errc points at one shared category object, which supplies its text. Error keeps
 * that text, or one given by the caller, in an immutable shared node, and wrap links a node to its
 * cause. An Error without a node means success.
 */
#include "base/error.hpp"

#include <boost/asio/error.hpp>
#include <boost/throw_exception.hpp>

#include <stdexcept>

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
      case errc::canceled:
        return "context canceled";
      case errc::deadline_exceeded:
        return "context deadline exceeded";
      case errc::service_closed:
        return "the HTTP service is closed";
      case errc::cert_unknown_authority:
        return "x509: certificate signed by unknown authority";
      case errc::cert_name_mismatch:
        return "x509: certificate is not valid for the name";
      case errc::cert_invalid:
        return "x509: certificate is not valid";
    }
    // Reached by a value without an enumerator, such as 0, since errc starts at 1.
    return "unknown error";
  }
};

}  // namespace

const boost::system::error_category& vellCategory() {
  // Categories like this one compare by address, so Error::is can match codes only while there is
  // a single object.
  static const Category category;
  return category;
}

error_code make_error_code(errc e) {
  return {static_cast<int>(e), vellCategory()};
}

Error::Error(error_code ec) {
  // A zero code leaves node_ null, so a success converts to no error.
  if (ec) node_ = std::make_shared<const Node>(Node{ec.message(), ec, nullptr});
}

Error::Error(std::string text, error_code ec)
    : node_(std::make_shared<const Node>(Node{std::move(text), ec, nullptr})) {}

Error Error::wrap(std::string text, Error cause) {
  Error e;
  // An empty cause is stored as null, which ends the chain for any(); the wrapping node has no
  // code itself.
  e.node_ = std::make_shared<const Node>(
      Node{std::move(text), {}, cause ? std::make_shared<const Error>(std::move(cause)) : nullptr});
  return e;
}

const std::string& Error::text() const {
  static const std::string none;
  return node_ ? node_->text : none;
}

void throw_exception_from_error(const Error& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.text()), loc);
}

bool wouldBlock(const error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

}  // namespace vell
