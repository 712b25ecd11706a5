#include "client/tls_session.hpp"

#include <boost/asio/ssl/error.hpp>

#include <algorithm>
#include <cstring>
#include <new>

#include <openssl/bio.h>
#include <openssl/err.h>

namespace vell {

namespace net = boost::asio;

namespace {

// One kind of BIO for every session, made once.
BIO_METHOD* pipeMethod(int (*rd)(BIO*, char*, size_t, size_t*),
                       int (*wr)(BIO*, const char*, size_t, size_t*),
                       long (*ctrl)(BIO*, int, long, void*)) {
  static BIO_METHOD* const method = [&] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vell tls pipe");
    if (!m) throw std::bad_alloc();
    BIO_meth_set_read_ex(m, rd);
    BIO_meth_set_write_ex(m, wr);
    BIO_meth_set_ctrl(m, ctrl);
    return m;
  }();
  return method;
}

}  // namespace

TlsCore::TlsCore(SSL_CTX* ctx, Pipe& pipe) : pipe_(pipe) {
  ssl_ = SSL_new(ctx);
  BIO* bio = ssl_ ? BIO_new(pipeMethod(&bioRead, &bioWrite, &bioCtrl)) : nullptr;
  if (!bio) {
    SSL_free(ssl_);
    throw std::bad_alloc();
  }
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_connect_state(ssl_);
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_default_read_buffer_len(ssl_, kReadAhead);
  SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The end of the transport without a close alert is told apart below (stream truncated, as
  // Asio's stream says), and no alert goes to a peer that has gone.
  SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  out_.reserve(kWriteChunk + 1024);
}

TlsCore::~TlsCore() {
  SSL_free(ssl_);
}

void TlsCore::setVerify(Verify v) {
  verify_ = std::move(v);
  SSL_set_app_data(ssl_, this);
  SSL_set_verify(ssl_, SSL_get_verify_mode(ssl_), &verifyThunk);
}

int TlsCore::verifyThunk(int preverified, X509_STORE_CTX* ctx) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* core = ssl ? static_cast<TlsCore*>(SSL_get_app_data(ssl)) : nullptr;
  if (!core || !core->verify_) return 0;
  net::ssl::verify_context vc(ctx);
  return core->verify_(preverified != 0, vc) ? 1 : 0;
}

int TlsCore::bioRead(BIO* b, char* data, size_t len, size_t* got) {
  auto* c = static_cast<TlsCore*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  *got = 0;
  if (c->eof_ || c->ioError_) return 0;
  if (c->drained_) {
    BIO_set_retry_read(b);
    return 0;
  }
  error_code ec;
  size_t n = c->pipe_.readNow(net::buffer(data, len), ec);
  if (wouldBlock(ec)) {
    BIO_set_retry_read(b);
    return 0;
  }
  if (ec == net::error::eof) {
    c->eof_ = true;
    return 0;
  }
  if (ec) {
    c->ioError_ = ec;
    return 0;
  }
  // A stream socket that gave less than asked for had nothing more: within one read, asking it
  // again would only find it empty (the wait that follows re-arms its readiness).
  if (n < len && c->shortReadDrains_) c->drained_ = true;
  *got = n;
  return 1;
}

// Ciphertext waits in out_ until flush sends it: a record leaves in one send, and what the
// session says while reading leaves with it.
int TlsCore::bioWrite(BIO* b, const char* data, size_t len, size_t* put) {
  auto* c = static_cast<TlsCore*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  // What a read makes the session say (answers to the peer's key updates) waits only so much
  // while the peer does not read: then the read waits until the transport takes it.
  if (c->outHead_ < c->out_.size() && c->out_.size() - c->outHead_ + len > kOutLimit) {
    BIO_set_retry_write(b);
    *put = 0;
    return 0;
  }
  // As bytes, so that the copy is one memmove (from char it would go byte by byte).
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  c->out_.insert(c->out_.end(), bytes, bytes + len);
  c->records_.push_back({c->out_.size(), 0});
  *put = len;
  return 1;
}

long TlsCore::bioCtrl(BIO* b, int cmd, long, void*) {
  auto* c = static_cast<TlsCore*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return c->eof_ ? 1 : 0;
    default:
      return 0;
  }
}

bool TlsCore::flush(error_code& ec) {
  ec = {};
  while (outHead_ < out_.size()) {
    error_code wec;
    size_t n = pipe_.writeNow(net::buffer(out_.data() + outHead_, out_.size() - outHead_), wec);
    outHead_ += n;
    for (; recordHead_ < records_.size() && records_[recordHead_].end <= outHead_; ++recordHead_)
      sentPlain_ += records_[recordHead_].plain;
    if (wouldBlock(wec)) return false;
    if (wec) {
      ec = wec;
      return false;
    }
    if (n == 0) return false;
  }
  out_.clear();
  outHead_ = 0;
  records_.clear();
  recordHead_ = 0;
  return true;
}

// Before new plaintext is taken: what has left since the last call is reported first; while
// records of the caller's bytes still wait, nothing new is taken (the caller offers them again).
size_t TlsCore::settle(size_t offered, bool& go, error_code& ec) {
  ec = {};
  go = false;
  if (writeFailed_) {
    ec = writeFailed_;
    return 0;
  }
  bool empty = flush(ec);
  if (ec) {
    writeFailed_ = ec;
    return 0;
  }
  if (sentPlain_ > 0) {
    size_t n = std::min(sentPlain_, offered);
    sentPlain_ -= n;
    return n;
  }
  if (!empty) {
    writeWait_ = Wait::wait_write;
    ec = net::error::would_block;
    return 0;
  }
  go = offered > 0;
  return 0;
}

// flat is at most one record (write cut it to the limit), so the record knows the plaintext it
// carries.
size_t TlsCore::encrypt(std::span<const uint8_t> flat, error_code& ec) {
  ERR_clear_error();
  size_t put = 0, before = records_.size();
  if (int r = SSL_write_ex(ssl_, flat.data(), flat.size(), &put); r == 1) {
    if (records_.size() > before) records_.back().plain += put;
  } else if (int e = SSL_get_error(ssl_, r);
             e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    writeWait_ = e == SSL_ERROR_WANT_READ ? Wait::wait_read : Wait::wait_write;
  } else {
    writeFailed_ = failure(e);
    ec = writeFailed_;
    return 0;
  }
  if (!flush(ec) && ec) {
    writeFailed_ = ec;
    return 0;
  }
  size_t n = std::min(sentPlain_, flat.size());
  sentPlain_ -= n;
  if (n == 0) {
    if (!out_.empty()) writeWait_ = Wait::wait_write;
    ec = net::error::would_block;
  }
  return n;
}

size_t TlsCore::read(net::mutable_buffer b, error_code& ec) {
  ec = {};
  if (readEnd_) {
    ec = readEnd_;
    return 0;
  }
  if (outHead_ < out_.size()) {
    error_code ignored;
    flush(ignored);
  }
  auto* at = static_cast<uint8_t*>(b.data());
  size_t got = 0;
  shortReadDrains_ = true;
  // Every complete record is taken, so that a short read means the transport had nothing more.
  while (got < b.size()) {
    ERR_clear_error();
    size_t n = 0;
    int r = SSL_read_ex(ssl_, at + got, b.size() - got, &n);
    if (r == 1) {
      got += n;
      continue;
    }
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      readWait_ = e == SSL_ERROR_WANT_READ ? Wait::wait_read : Wait::wait_write;
      if (got == 0) ec = net::error::would_block;
      break;
    }
    readEnd_ = failure(e);
    if (got == 0) ec = readEnd_;
    break;
  }
  shortReadDrains_ = drained_ = false;
  // What reading made the session say (a key update's answer) leaves now if it can; else the
  // next write sends it first.
  if (outHead_ < out_.size()) {
    error_code ignored;
    flush(ignored);
  }
  return got;
}

TlsCore::Step TlsCore::handshakeStep(error_code& ec) {
  ERR_clear_error();
  return stepOf(SSL_do_handshake(ssl_), ec);
}

TlsCore::Step TlsCore::shutdownStep(error_code& ec) {
  ERR_clear_error();
  int r = SSL_shutdown(ssl_);
  // The alert is sent; the second call waits for the peer's.
  if (r == 0) r = SSL_shutdown(ssl_);
  return stepOf(r, ec);
}

TlsCore::Step TlsCore::stepOf(int r, error_code& ec) {
  if (r == 1) return Step::kDone;
  int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_WANT_READ) return Step::kWantRead;
  if (e == SSL_ERROR_WANT_WRITE) return Step::kWantWrite;
  ec = failure(e);
  return Step::kFailed;
}

// The error of a failed operation in the terms Asio's stream gives it: the transport's own error,
// the end of the stream (truncated when no close alert came before it), or OpenSSL's.
error_code TlsCore::failure(int sslError) {
  if (ioError_) return ioError_;
  // After a close alert OpenSSL stops before it reads on, so an end the transport told of came
  // without one.
  if (eof_) return net::ssl::error::stream_truncated;
  if (sslError == SSL_ERROR_ZERO_RETURN) return net::error::eof;
  unsigned long e = ERR_get_error();
  if (e == 0) return net::ssl::error::unspecified_system_error;
  return error_code(static_cast<int>(e), net::error::get_ssl_category());
}

}  // namespace vell
