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

// Every code this program names itself, in one category; the texts are the system's own.
enum class errc {
  // A tunnel stream.
  eof = 1,         // the stream ended cleanly between frames
  unexpected_eof,  // the stream ended inside a frame
  too_big,         // a datagram over 65535 bytes
  timeout,         // a read or write deadline passed
  closed,          // the stream was closed by this process
  // The two ways a stop context ends.
  canceled,           // "context canceled"
  deadline_exceeded,  // "context deadline exceeded"
  // The hub's HTTP service.
  service_closed,  // the service was closed while a connection waited on it
  // The kinds of certificate failure that the client's fallback reacts to.
  cert_unknown_authority,
  cert_name_mismatch,
  cert_invalid,
};

const boost::system::error_category& vellCategory();
error_code make_error_code(errc e);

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

// The error r holds; none when it holds a value.
template <class T>
Error errorOf(const ErrorOr<T>& r) {
  return r ? Error() : r.error();
}

// What ErrorOr::value() throws when it holds an error: the error's own text.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

}  // namespace vell

namespace boost::system {
template <>
struct is_error_code_enum<vell::errc> : std::true_type {};
}  // namespace boost::system
