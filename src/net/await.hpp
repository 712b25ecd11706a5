#pragma once
// The completion token of awaited operations. End of stream, a timeout and a cancellation are
// ordinary outcomes of network I/O, so they come back as values, error first and then the count
// or the object, as Asio orders them: auto [ec, n] = co_await s.async_read_some(b, useTuple);
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vell {

using UseTuple = boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>;
inline constexpr UseTuple useTuple{};

}  // namespace vell
