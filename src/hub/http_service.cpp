#include "hub/http_service.hpp"

#include "net/await.hpp"
#include "text/format.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cerrno>
#include <ctime>
#include <exception>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace vell {

namespace net = boost::asio;
namespace http = boost::beast::http;

namespace beast = boost::beast;
namespace urls = boost::urls;
using net::ip::tcp;

namespace {

// A body nobody reads is taken in pieces of this size.
constexpr size_t kScratchBytes = 8192;

// The Date header's form, always in GMT and in English.
std::string httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

// Failures that say nothing about the listener itself: the next accept may well succeed.
bool isTemporaryAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

// A head that the parser refused as malformed, as opposed to one that the peer never finished.
bool isMalformed(const error_code& ec) {
  return ec.category() == beast::http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::header_limit;
}

}  // namespace

std::optional<Takeover> HttpExchange::takeOver() {
  if (!canTakeOver()) return std::nullopt;
  takenOver_ = true;
  return takeOver_();
}

void errorAnswer(HttpResponse& res, http::status status, std::string_view text) {
  res.result(status);
  res.erase(http::field::content_length);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body().assign(text);
  res.body() += '\n';
}

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> segs;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    auto seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : segs) {
    out += '/';
    out += s;
  }
  if (out.empty()) out = "/";
  if (!path.empty() && path.back() == '/' && out != "/") out += '/';
  return out;
}

void Router::handle(std::string path, HttpHandler handler) {
  routes_[std::move(path)] = std::move(handler);
}

HttpHandler Router::handler() const {
  return [this](HttpExchange& ex) { return serve(ex); };
}

net::awaitable<void> Router::serve(HttpExchange& ex) const {
  // A tunnel runs inside its handler for as long as it lives: this frame stays that small.
  if (const HttpHandler* h = route(ex)) co_await (*h)(ex);
}

const HttpHandler* Router::route(HttpExchange& ex) const {
  auto target = ex.request().target();
  auto parsed = !target.empty() && target.front() == '/' ? urls::parse_origin_form(target)
                                                         : urls::parse_absolute_uri(target);
  if (!parsed) {
    errorAnswer(ex.response(), http::status::bad_request, "400 Bad Request");
    ex.response().keep_alive(false);
    return nullptr;
  }
  std::string path = parsed->path();
  if (path.empty()) path = "/";
  std::string clean = cleanPath(path);
  if (clean != path) {
    urls::url loc;
    loc.set_path(clean);
    if (parsed->has_query()) loc.set_encoded_query(parsed->encoded_query());
    auto& res = ex.response();
    res.result(http::status::temporary_redirect);
    res.set(http::field::location, loc.buffer());
    if (ex.request().method() == http::verb::get || ex.request().method() == http::verb::head) {
      res.set(http::field::content_type, "text/html; charset=utf-8");
      res.body() = "<a href=\"" + htmlEscape(loc.buffer()) + "\">Temporary Redirect</a>.\n";
    }
    return nullptr;
  }
  auto it = routes_.find(path);
  if (it == routes_.end()) {
    errorAnswer(ex.response(), http::status::not_found, "404 page not found");
    return nullptr;
  }
  return &it->second;
}

struct HttpService::Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::string peer;
  uint64_t id = 0;
  bool takenOver = false;  // on the strand: once set, the service no longer touches the socket
};

// A connection's place in the service: its entry in the list of connections and one count of
// live_. Its connection's coroutine frame owns it from the call on, so it is given back however
// that frame ends: returned, thrown, or destroyed unrun after a fault inside the I/O library lost
// the operation the frame waited for, when no completion handler of the coroutine ever runs.
class HttpService::Place {
 public:
  Place(HttpService& service, std::shared_ptr<Conn> c) : service_(&service), c_(std::move(c)) {}
  Place(Place&& o) noexcept : service_(std::exchange(o.service_, nullptr)), c_(std::move(o.c_)) {}
  Place& operator=(Place&&) = delete;
  ~Place() {
    if (!service_) return;
    service_->drop(c_->id);
    if (!c_->takenOver) c_->stream.close();
    // The last touch of the service: once its count reaches zero its owner may let it go.
    service_->live_.done();
  }
  const std::shared_ptr<Conn>& conn() const { return c_; }

 private:
  HttpService* service_;
  std::shared_ptr<Conn> c_;
};

HttpService::HttpService(net::any_io_executor ex, HttpHandler handler, HttpSettings settings)
    : ex_(ex), strand_(net::make_strand(ex)), handler_(std::move(handler)), settings_(settings) {}

void HttpService::close() {
  std::vector<std::shared_ptr<Conn>> cut;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [id, weak] : conns_)
      if (auto c = weak.lock()) cut.push_back(std::move(c));
    conns_.clear();
  }
  net::post(strand_, [this] {
    error_code ignored;
    if (acceptor_) acceptor_->close(ignored);
  });
  for (auto& c : cut) {
    net::post(c->stream.get_executor(), [c] {
      if (!c->takenOver) c->stream.close();
    });
  }
}

bool HttpService::enroll(const std::shared_ptr<Conn>& c) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  c->id = ++nextId_;
  conns_.emplace(c->id, c);
  return true;
}

void HttpService::drop(uint64_t id) {
  std::lock_guard lock(mu_);
  conns_.erase(id);
}

net::awaitable<Error> HttpService::serve(tcp::acceptor acceptor) {
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Error(make_error_code(errc::service_closed));
  }
  acceptor_.emplace(std::move(acceptor));
  error_code ignored;
  auto local = acceptor_->local_endpoint(ignored);
  std::string where = local.address().to_string() + ":" + std::to_string(local.port());
  auto pause = std::chrono::milliseconds(5);
  net::steady_timer timer(strand_);
  for (;;) {
    // An I/O thread's context runs on that thread alone and orders a connection's work by
    // itself; a strand there would only add a lock and a queue to every completion.
    auto home =
        settings_.ConnectionExecutor ? settings_.ConnectionExecutor() : net::make_strand(ex_);
    auto [ec, socket] = co_await acceptor_->async_accept(home, useTuple);
    if (ec) {
      bool closed;
      {
        std::lock_guard lock(mu_);
        closed = closed_;
      }
      if (closed || !acceptor_->is_open()) co_return Error(make_error_code(errc::service_closed));
      if (!isTemporaryAcceptError(ec)) {
        co_return Error(sprintf("accept tcp %s: %v", where, ec), ec);
      }
      if (settings_.ErrorLog) {
        settings_.ErrorLog->write(
            sprintf("http: accept error: %v; retrying in %s\n", ec, Duration(pause)));
      }
      timer.expires_after(pause);
      co_await timer.async_wait(useTuple);
      pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(1));
      continue;
    }
    pause = std::chrono::milliseconds(5);
    try {
      startConn(std::move(socket));
    } catch (const std::bad_alloc&) {
      // No memory for one more connection: it closes as its objects go, and the listener goes
      // on; connections that end give their memory back.
    }
  }
}

void HttpService::startConn(tcp::socket socket) {
  error_code ignored;
  // Frames and answers are small and must leave at once, not wait for an earlier ACK.
  socket.set_option(tcp::no_delay(true), ignored);
  auto c = std::make_shared<Conn>(std::move(socket));
  auto peer = c->stream.socket().remote_endpoint(ignored);
  c->peer = peer.address().to_string() + ":" + std::to_string(peer.port());
  live_.add();
  Place place(*this, c);
  // serveConn catches what its connection throws, so nothing reaches the completion but a
  // fault in the catching itself.
  net::co_spawn(c->stream.get_executor(), serveConn(std::move(place)), rethrowIfAny);
}

// Enrolled on the connection's own thread, so that only that thread ever touches its socket.
net::awaitable<void> HttpService::serveConn(Place place) {
  const auto& c = place.conn();
  if (!enroll(c)) co_return;
  // A fault stays in its connection: what escapes one connection's requests (a tunnel's
  // included) ends that connection only, never the process and its other tunnels.
  try {
    co_await serveRequests(*c);
  } catch (...) {
    endAfterFault(*c, std::current_exception());
  }
}

void HttpService::endAfterFault(const Conn& c, std::exception_ptr e) noexcept {
  // Out of memory, the line itself may not be made; the connection ends all the same.
  try {
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
    if (settings_.Logf)
      settings_.Logf(sprintf("connection from %s ended by an internal fault: %s", c.peer, what));
  } catch (...) {
  }
}

net::awaitable<bool> HttpService::answer(Conn& c, HttpResponse& res, bool head, bool keepAlive) {
  if (settings_.Answered) settings_.Answered(res.result_int());
  res.set(http::field::date, httpDate());
  res.prepare_payload();
  res.keep_alive(keepAlive);
  if (head) res.body().clear();  // the length stays announced; no body follows a HEAD answer
  http::response_serializer<http::string_body> sr(res);
  auto [ec, n] = co_await http::async_write(c.stream, sr, useTuple);
  co_return !ec;
}

net::awaitable<void> HttpService::refuse(Conn& c, http::status status, std::string_view text) {
  HttpResponse res{status, 11};
  errorAnswer(res, status, text);
  co_await answer(c, res, false, false);
}

// Serves requests until the connection ends or is taken over; its place then closes it.
net::awaitable<void> HttpService::serveRequests(Conn& c) {
  // Room a body is read into and thrown away; made only once a body comes, so that a
  // connection taken over (a tunnel, for its whole life) does not carry it.
  std::unique_ptr<char[]> scratch;
  for (bool first = true;; first = false) {
    if (!first && !co_await awaitNextRequest(c)) break;
    Parser parser;
    if (!co_await readHead(c, parser)) break;
    const auto& req = parser.get();
    HttpExchange ex(req.base(), c.peer, c.stream.get_executor(),
                    [this, &c] { return takeOver(c); });
    co_await handler_(ex);
    if (ex.takenOver()) co_return;
    if (!co_await answerAndKeepAlive(c, parser, ex.response())) break;
    if (!co_await discardBody(c, parser, scratch)) break;
  }
  error_code ignored;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// A kept-alive connection waits for its next request as long as a head may take, so idle
// connections cannot hold descriptors for good; the head's own time starts with its first byte.
net::awaitable<bool> HttpService::awaitNextRequest(Conn& c) {
  if (c.buffer.size() > 0) co_return true;
  c.stream.expires_after(settings_.HeadTimeout);
  auto [ec, n] = co_await c.stream.async_read_some(c.buffer.prepare(4096), useTuple);
  if (ec) co_return false;
  c.buffer.commit(n);
  co_return true;
}

// Reads a request head and refuses one that cannot be served; true when it may be.
net::awaitable<bool> HttpService::readHead(Conn& c, Parser& parser) {
  parser.header_limit(static_cast<uint32_t>(settings_.MaxHeadBytes));
  parser.body_limit(boost::none);  // bodies are discarded piece by piece, never held whole
  c.stream.expires_after(settings_.HeadTimeout);
  auto [ec, n] = co_await http::async_read_header(c.stream, c.buffer, parser, useTuple);
  c.stream.expires_never();
  if (ec) {
    if (ec == http::error::header_limit) {
      co_await refuse(c, http::status::request_header_fields_too_large,
                      "431 Request Header Fields Too Large");
    } else if (isMalformed(ec)) {
      co_await refuse(c, http::status::bad_request, "400 Bad Request");
    }
    co_return false;
  }
  const auto& req = parser.get();
  if (req.version() / 10 != 1) {
    co_await refuse(c, http::status::http_version_not_supported, "505 HTTP Version Not Supported");
    co_return false;
  }
  // An HTTP/1.1 request names its host exactly once; without that, what a proxy in front and
  // the hub each take the request to be may differ.
  auto hosts = req.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && req.version() == 11)) {
    co_await refuse(c, http::status::bad_request, "400 Bad Request");
    co_return false;
  }
  co_return true;
}

// The connection handed to a handler that takes it over, with the bytes read past the head.
Takeover HttpService::takeOver(Conn& c) {
  drop(c.id);
  c.takenOver = true;
  c.stream.expires_never();
  auto data = c.buffer.data();
  Takeover t{c.stream.release_socket(),
             std::string(static_cast<const char*>(data.data()), data.size())};
  c.buffer.consume(c.buffer.size());
  // The connection object lives on with the tunnel; its head buffer has done its work.
  c.buffer.shrink_to_fit();
  return t;
}

// Sends the handler's answer; true when the connection stays open for another request.
net::awaitable<bool> HttpService::answerAndKeepAlive(Conn& c, Parser& parser, HttpResponse& res) {
  const auto& req = parser.get();
  bool keepAlive = req.keep_alive() && res.keep_alive();
  // A body that waits for "100 Continue" never comes: close rather than wait for it.
  bool bodyPending = !parser.is_done();
  if (bodyPending && beast::iequals(req[http::field::expect], "100-continue")) keepAlive = false;
  if (keepAlive && req.version() == 10) res.set(http::field::connection, "keep-alive");
  co_return co_await answer(c, res, req.method() == http::verb::head, keepAlive) && keepAlive;
}

// Keeps the connection in step: reads the rest of the body and throws it away, within the time
// a head may take. False when the connection broke.
net::awaitable<bool> HttpService::discardBody(Conn& c, Parser& parser,
                                              std::unique_ptr<char[]>& scratch) {
  c.stream.expires_after(settings_.HeadTimeout);
  bool whole = true;
  while (!parser.is_done()) {
    if (!scratch) scratch = std::make_unique_for_overwrite<char[]>(kScratchBytes);
    parser.get().body().data = scratch.get();
    parser.get().body().size = kScratchBytes;
    auto [ec, n] = co_await http::async_read(c.stream, c.buffer, parser, useTuple);
    if (ec == http::error::need_buffer) continue;
    if (ec) {
      whole = false;
      break;
    }
  }
  c.stream.expires_never();
  co_return whole;
}

}  // namespace vell
