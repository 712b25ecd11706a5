#pragma once
// The system's own errors. Platform failures stay boost::system::error_code; the few failures
// that this program names itself get a category of their own, so callers can compare them by
// identity, and Error carries a message that may wrap a cause.
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <exception>
#include <memory>
#include <string>

namespace vell {

using boost::system::error_code;

enum class errc {
  eof = 1,         // the stream ended cleanly between frames
  unexpected_eof,  // the stream ended inside a frame
  too_big,         // a datagram over 65535 bytes
  timeout,         // a read or write deadline passed
  closed,          // the stream was closed by this process
};

const boost::system::error_category& vellCategory();
error_code make_error_code(errc e);

// True for a failure that a passed deadline caused, whether our own or the platform's.
bool isTimeout(const error_code& ec);

// An error with its own text that may wrap a cause. The text of a wrapping error already holds
// the cause's text (it was formatted with %w); the cause stays reachable for inspection.
class Error {
 public:
  Error() = default;
  Error(error_code ec);  // NOLINT: a platform error is an Error with the platform's text
  Error(std::string text, error_code ec = {});
  static Error wrap(std::string text, Error cause);

  explicit operator bool() const { return node_ != nullptr; }
  const std::string& text() const;
  error_code code() const { return node_ ? node_->code : error_code{}; }
  const Error* cause() const { return node_ && node_->cause ? &*node_->cause : nullptr; }

  // True when this error or any error it wraps, at any depth, satisfies pred(error_code).
  template <class Pred>
  bool any(Pred pred) const {
    for (const Error* e = this; e && *e; e = e->cause())
      if (pred(e->code())) return true;
    return false;
  }
  bool is(const error_code& ec) const {
    return any([&](const error_code& c) { return c == ec; });
  }

 private:
  struct Node {
    std::string text;
    error_code code;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Node> node_;
};

// True when a non-blocking operation found nothing to do and would have had to wait.
bool wouldBlock(const error_code& ec);

// The completion of a spawned coroutine that has no result to give: an exception it let out
// goes on up rather than being swallowed.
inline void rethrowIfAny(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// A value or the error that kept it from being made.
template <class T>
using ErrorOr = boost::system::result<T, Error>;

}  // namespace vell

namespace boost::system {
template <>
struct is_error_code_enum<vell::errc> : std::true_type {};
}  // namespace boost::system
