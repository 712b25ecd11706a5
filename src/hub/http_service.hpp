#pragma once
// The hub's HTTP/1.1 service on Boost.Beast: one coroutine per connection on a strand of its
// own, a bounded request head, keep-alive for ordinary requests, an exact-path router, and the
// takeover of a connection after its request head together with the bytes already received.
#include "base/error.hpp"
#include "net/wait_group.hpp"
#include "text/duration.hpp"
#include "text/writer.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vell {

using HttpRequest = boost::beast::http::request_header<>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// A connection taken over after its request head: the socket (its executor is the connection's
// strand) and the bytes that followed the head, which are the first bytes of what comes next.
struct Takeover {
  boost::asio::ip::tcp::socket socket;
  std::string initial;
};

// One request and its answer. Lives on the connection's strand for the handler's whole call.
class HttpExchange {
 public:
  const HttpRequest& request() const { return request_; }
  // The TCP peer as "address:port".
  const std::string& peer() const { return peer_; }
  // The answer that goes out when the handler returns, unless the connection was taken over.
  HttpResponse& response() { return response_; }
  // The connection's strand.
  const boost::asio::any_io_executor& executor() const { return executor_; }

  bool canTakeOver() const { return takeOver_ && !takenOver_; }
  // The service stops serving the connection and writes nothing more on it.
  std::optional<Takeover> takeOver();
  bool takenOver() const { return takenOver_; }

  HttpExchange(const HttpRequest& request, std::string peer, boost::asio::any_io_executor executor,
               std::function<Takeover()> takeOver)
      : request_(request),
        peer_(std::move(peer)),
        executor_(std::move(executor)),
        takeOver_(std::move(takeOver)) {}

 private:
  const HttpRequest& request_;
  std::string peer_;
  boost::asio::any_io_executor executor_;
  std::function<Takeover()> takeOver_;
  bool takenOver_ = false;
  HttpResponse response_{boost::beast::http::status::ok, 11};
};

using HttpHandler = std::function<boost::asio::awaitable<void>(HttpExchange&)>;

// Fills res as a plain-text refusal: the status, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", no Content-Length of its own, the text and a line feed. The
// service adds Date and Content-Length when it writes the answer.
void errorAnswer(HttpResponse& res, boost::beast::http::status status, std::string_view text);

// The request path in clean form: rooted, no empty, "." or ".." segments, a trailing slash kept.
std::string cleanPath(std::string_view path);

// An exact-path router. A path that is not clean is redirected (307) to its clean form; a path
// without a route gets 404 "404 page not found". Routes are added before serving only.
class Router {
 public:
  void handle(std::string path, HttpHandler handler);
  boost::asio::awaitable<void> serve(HttpExchange& ex) const;
  // The handler for the request's path, or null once the answer has been filled in instead.
  const HttpHandler* route(HttpExchange& ex) const;
  // A handler that serves through this router; the router must outlive the service.
  HttpHandler handler() const;

 private:
  std::map<std::string, HttpHandler, std::less<>> routes_;
};

struct HttpSettings {
  // From the first byte of a head to its end; also the longest a kept-alive connection waits for
  // its next request, and the time allowed for the rest of a body.
  Duration HeadTimeout = std::chrono::seconds(10);
  size_t MaxHeadBytes = 16384;
  Writer* ErrorLog = nullptr;  // the service's own diagnostics (retried accepts); null: silence
  // The process log, for a fault that ends one connection; empty: silence.
  std::function<void(std::string_view)> Logf = nullptr;
  // Where each new connection lives: an I/O thread of the process, whose context no other
  // thread runs, so that it orders the connection's work without a strand. Empty: a strand of
  // the service's own executor.
  std::function<boost::asio::any_io_executor()> ConnectionExecutor;
  // Told each answer's status as the service writes it (the hub counts its refusals); empty:
  // nothing.
  std::function<void(unsigned status)> Answered;
};

class HttpService {
 public:
  // ex makes the strands of the connections (unless settings name where they live); handler
  // runs on a connection's strand or its I/O thread.
  HttpService(boost::asio::any_io_executor ex, HttpHandler handler, HttpSettings settings);
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // The strand on which serve() must run.
  const boost::asio::any_io_executor& executor() const { return strand_; }

  // Accepts and serves until close() (then errc::service_closed) or an accept failure that a retry
  // cannot mend. Accept failures such as running out of descriptors are retried after a pause.
  boost::asio::awaitable<Error> serve(boost::asio::ip::tcp::acceptor acceptor);

  // From any thread: closes the listener and cuts every connection not taken over, at once.
  void close();

  // Completes when every connection's coroutine has ended, taken-over ones included. The
  // service must outlive them, so its owner waits for this before letting it go.
  boost::asio::awaitable<void> wait() { return live_.wait(); }

 private:
  struct Conn;
  class Place;
  using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
  void startConn(boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<void> serveConn(Place place);
  boost::asio::awaitable<void> serveRequests(Conn& c);
  // The steps of serving one request on a connection.
  boost::asio::awaitable<bool> awaitNextRequest(Conn& c);
  boost::asio::awaitable<bool> readHead(Conn& c, Parser& parser);
  Takeover takeOver(Conn& c);
  boost::asio::awaitable<bool> answerAndKeepAlive(Conn& c, Parser& parser, HttpResponse& res);
  boost::asio::awaitable<bool> discardBody(Conn& c, Parser& parser,
                                           std::unique_ptr<char[]>& scratch);
  boost::asio::awaitable<bool> answer(Conn& c, HttpResponse& res, bool head, bool keepAlive);
  boost::asio::awaitable<void> refuse(Conn& c, boost::beast::http::status status,
                                      std::string_view text);
  void endAfterFault(const Conn& c, std::exception_ptr e) noexcept;
  bool enroll(const std::shared_ptr<Conn>& c);
  void drop(uint64_t id);

  boost::asio::any_io_executor ex_;
  boost::asio::any_io_executor strand_;
  HttpHandler handler_;
  HttpSettings settings_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;  // touched on strand_ only

  std::mutex mu_;  // guards the three below
  bool closed_ = false;
  uint64_t nextId_ = 0;
  std::unordered_map<uint64_t, std::weak_ptr<Conn>> conns_;  // connections not taken over

  WaitGroup live_;
};

}  // namespace vell
