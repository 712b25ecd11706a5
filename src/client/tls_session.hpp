#pragma once
// The client's TLS: one OpenSSL session over a transport that can be tried without blocking (a
// TCP connection, or the session with an https proxy), read and written in place. Asio's own TLS
// stream reads one record per system call through a 17 KB buffer and runs every read and write
// as a composed operation; here OpenSSL reads ahead 64 KB at a time straight from the transport,
// every record waiting is taken in one read, and a ready socket costs the caller no trip through
// the scheduler (WatchedStream tries it at once). The certificate checks are the
// context's and the caller's, as with Asio's stream.
#include "base/error.hpp"
#include "net/await.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include <openssl/ssl.h>

namespace vell {

// The part of a session that does not depend on its transport: the SSL object, the BIO that
// joins it to the transport, and the ciphertext that waits to leave. Plaintext counts as written
// only once its records have left whole, so a caller that offers the same bytes again after a
// short write (as every writer does) never loses or repeats one.
class TlsCore {
 public:
  // The transport as the session sees it: one try each way that never blocks (would_block when
  // there is nothing to read or no room).
  struct Pipe {
    virtual size_t readNow(boost::asio::mutable_buffer b, error_code& ec) = 0;
    virtual size_t writeNow(boost::asio::const_buffer b, error_code& ec) = 0;

   protected:
    ~Pipe() = default;
  };
  using Verify = std::function<bool(bool, boost::asio::ssl::verify_context&)>;
  using Wait = boost::asio::socket_base::wait_type;

  // How much OpenSSL reads from the transport at a time, and how much plaintext one write takes:
  // one full record, so that a write adds at most a record to what the socket holds unsent
  // (kUnsentLimit, net/tcp_options.hpp); the rest waits at the tunnel's entrance, where the queue
  // rule sees it.
  static constexpr size_t kReadAhead = 64 * 1024;
  static constexpr size_t kWriteChunk = SSL3_RT_MAX_PLAIN_LENGTH;
  // The most ciphertext that waits to leave while more is made (one write's always fits).
  static constexpr size_t kOutLimit = 256 * 1024;

  TlsCore(SSL_CTX* ctx, Pipe& pipe);
  ~TlsCore();
  TlsCore(const TlsCore&) = delete;
  TlsCore& operator=(const TlsCore&) = delete;

  SSL* ssl() const { return ssl_; }
  // The most plaintext one record carries from now on, at least kMinRecord: on a slow link a
  // record's datagrams reach the far end only once the whole record has crossed it.
  void setRecordLimit(size_t n) { recordLimit_ = std::clamp(n, kMinRecord, kWriteChunk); }
  static constexpr size_t kMinRecord = 2048;
  // The session's own check of the peer's certificate, over the context's.
  void setVerify(Verify v);

  // One step of the handshake or of the close: done, failed (ec), or what it waits for.
  enum class Step { kDone, kFailed, kWantRead, kWantWrite };
  Step handshakeStep(error_code& ec);
  Step shutdownStep(error_code& ec);

  // Sends what waits to leave, as far as the transport takes it: true when nothing waits any
  // more; false with ec clear when the transport is full, with ec set when it failed.
  bool flush(error_code& ec);

  // At least one byte of plaintext into b, or would_block (wait for readWait()), or the end.
  size_t read(boost::asio::mutable_buffer b, error_code& ec);

  // Some of the offered plaintext, or would_block (wait for writeWait()), or the error.
  template <class ConstBufferSequence>
  size_t write(const ConstBufferSequence& b, error_code& ec) {
    const size_t offered = boost::asio::buffer_size(b);
    bool go = false;
    size_t n = settle(offered, go, ec);
    if (!go) return n;
    std::span<const uint8_t> flat;
    if constexpr (std::is_convertible_v<ConstBufferSequence, boost::asio::const_buffer>) {
      boost::asio::const_buffer one(b);
      flat = {static_cast<const uint8_t*>(one.data()), std::min(one.size(), recordLimit_)};
    } else {
      // A gather list (frame headers and payloads) is laid out flat, so its records are full.
      if (scratch_.empty()) scratch_.resize(kWriteChunk);
      flat = {scratch_.data(),
              boost::asio::buffer_copy(boost::asio::buffer(scratch_.data(), recordLimit_), b)};
    }
    return encrypt(flat, ec);
  }

  // What the last read or write that had to wait waits for on the transport: a read may have to
  // write and a write to read while the session renegotiates.
  Wait readWait() const { return readWait_; }
  Wait writeWait() const { return writeWait_; }

 private:
  struct Record {
    size_t end;    // where its ciphertext ends in out_
    size_t plain;  // the caller's plaintext it carries (none for handshake and alerts)
  };
  static int bioRead(BIO* b, char* data, size_t len, size_t* got);
  static int bioWrite(BIO* b, const char* data, size_t len, size_t* put);
  static long bioCtrl(BIO* b, int cmd, long num, void* ptr);
  static int verifyThunk(int preverified, X509_STORE_CTX* ctx);

  size_t settle(size_t offered, bool& go, error_code& ec);
  size_t encrypt(std::span<const uint8_t> flat, error_code& ec);
  // What an SSL call's result r means for a handshake or close step.
  Step stepOf(int r, error_code& ec);
  error_code failure(int sslError);

  SSL* ssl_ = nullptr;
  Pipe& pipe_;
  Verify verify_;
  // Ciphertext not yet taken by the transport, from outHead_ on, and its records.
  std::vector<uint8_t> out_;
  size_t outHead_ = 0;
  std::vector<Record> records_;
  size_t recordHead_ = 0;
  // Plaintext whose records have left and that the caller has not yet been told of.
  size_t sentPlain_ = 0;
  std::vector<uint8_t> scratch_;
  size_t recordLimit_ = kWriteChunk;
  // What the transport said: its end, or its failure.
  bool eof_ = false;
  error_code ioError_;
  // Within one read: a short read from the transport means it is empty for now.
  bool shortReadDrains_ = false, drained_ = false;
  // A read's end seen after it had already brought bytes, given by the next read.
  error_code readEnd_;
  error_code writeFailed_;
  Wait readWait_ = Wait::wait_read;
  Wait writeWait_ = Wait::wait_write;
};

// A TLS client session over Transport: an AsyncStream, and a stream that can be tried at once
// (non-blocking read_some and write_some, and async_wait for what the last try waits for), so
// that another session or WatchedStream can run over it. Runs on its transport's executor (the
// client's strand). Movable: the SSL object and the transport live apart from the handle.
template <class Transport>
class TlsSession {
 public:
  using executor_type = typename Transport::executor_type;
  using next_layer_type = Transport;
  using lowest_layer_type = typename Transport::lowest_layer_type;

  TlsSession(Transport next, boost::asio::ssl::context& ctx)
      : s_(std::make_unique<State>(std::move(next), ctx.native_handle())) {
    // Every read and write of the session tries the transport without blocking.
    error_code ignored;
    s_->next.lowest_layer().non_blocking(true, ignored);
  }

  executor_type get_executor() { return s_->next.get_executor(); }
  Transport& next_layer() { return s_->next; }
  const Transport& next_layer() const { return s_->next; }
  lowest_layer_type& lowest_layer() { return s_->next.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return s_->next.lowest_layer(); }
  SSL* native_handle() { return s_->core.ssl(); }
  void setRecordLimit(size_t n) { s_->core.setRecordLimit(n); }
  template <class Verify>
  void set_verify_callback(Verify v) {
    s_->core.setVerify(std::move(v));
  }
  // The session never blocks; the setting is there for WatchedStream.
  void non_blocking(bool, error_code& ec) { ec = {}; }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& b, error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b);
         ++it)
      if (boost::asio::mutable_buffer one(*it); one.size() > 0) return s_->core.read(one, ec);
    ec = {};
    return 0;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& b, error_code& ec) {
    return s_->core.write(b, ec);
  }
  // The forms that throw, which a synchronous stream has too.
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& b) {
    return orThrow([&](error_code& ec) { return read_some(b, ec); });
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& b) {
    return orThrow([&](error_code& ec) { return write_some(b, ec); });
  }

  // Waits until the transport is ready for what the last read (wait_read) or write
  // (wait_write) that found nothing to do waits for.
  template <class WaitToken>
  auto async_wait(boost::asio::socket_base::wait_type w, WaitToken&& token) {
    auto onNext =
        w == boost::asio::socket_base::wait_read ? s_->core.readWait() : s_->core.writeWait();
    return s_->next.async_wait(onNext, std::forward<WaitToken>(token));
  }

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& b, ReadToken&& token) {
    return async_some<true>(b, std::forward<ReadToken>(token));
  }
  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& b, WriteToken&& token) {
    return async_some<false>(b, std::forward<WriteToken>(token));
  }

  // The client handshake, with every byte of it sent.
  boost::asio::awaitable<error_code> handshake() {
    return step([](TlsCore& c, error_code& ec) { return c.handshakeStep(ec); });
  }
  // The close alert, sent, and the peer's answered, as Asio's stream waits for it.
  boost::asio::awaitable<error_code> shutdown() {
    return step([](TlsCore& c, error_code& ec) { return c.shutdownStep(ec); });
  }

 private:
  template <class Op>
  static size_t orThrow(Op op) {
    error_code ec;
    size_t n = op(ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  struct State final : TlsCore::Pipe {
    State(Transport t, SSL_CTX* ctx) : next(std::move(t)), core(ctx, *this) {}
    size_t readNow(boost::asio::mutable_buffer b, error_code& ec) override {
      return next.read_some(b, ec);
    }
    size_t writeNow(boost::asio::const_buffer b, error_code& ec) override {
      return next.write_some(b, ec);
    }
    Transport next;
    TlsCore core;
  };

  // A read or write that tries, and waits for the transport when the try finds nothing to do.
  // Its result is never delivered inside the call that started it.
  template <bool kRead, class Buffers, class Token>
  auto async_some(const Buffers& b, Token&& token) {
    return boost::asio::async_compose<Token, void(error_code, size_t)>(
        [this, b, started = false](auto& self, error_code wec = {}) mutable {
          if (!started) {
            started = true;
            return boost::asio::post(get_executor(), std::move(self));
          }
          if (wec) return self.complete(wec, size_t(0));
          error_code ec;
          size_t n = 0;
          if constexpr (kRead)
            n = read_some(b, ec);
          else
            n = write_some(b, ec);
          if (wouldBlock(ec))
            return async_wait(
                kRead ? boost::asio::socket_base::wait_read : boost::asio::socket_base::wait_write,
                std::move(self));
          self.complete(ec, n);
        },
        token, s_->next);
  }

  template <class Op>
  boost::asio::awaitable<error_code> step(Op op) {
    for (;;) {
      error_code ec;
      TlsCore::Step s = op(s_->core, ec);
      if (s == TlsCore::Step::kFailed) {
        // The alert that says why goes out if the transport takes it now.
        error_code ignored;
        s_->core.flush(ignored);
        co_return ec;
      }
      for (error_code fec; !s_->core.flush(fec);) {
        if (fec) co_return fec;
        auto [wec] = co_await s_->next.async_wait(boost::asio::socket_base::wait_write, useTuple);
        if (wec) co_return wec;
      }
      if (s == TlsCore::Step::kDone) co_return error_code{};
      auto [wec] = co_await s_->next.async_wait(s == TlsCore::Step::kWantRead
                                                    ? boost::asio::socket_base::wait_read
                                                    : boost::asio::socket_base::wait_write,
                                                useTuple);
      if (wec) co_return wec;
    }
  }

  std::unique_ptr<State> s_;
};

}  // namespace vell
