/*
 * Sets up certificate checking for a TLS handshake and turns its failures into error kinds.
 * makeTlsContext picks the roots, or the callback that only refuses weak keys; it installs no name
 * check, so NameCheck has to be set separately. What a check records in OpenSSL's verify result,
 * handshakeError reads back after a failure and wraps as a kind that isCertError can find.
 */
#include "client/tls_verify.hpp"

#include "client/tls.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace vell {

namespace net = boost::asio;

namespace {

// Sorts an OpenSSL verify result into the kinds the fallback tells apart.
errc certKind(long verifyResult) {
  switch (verifyResult) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return errc::cert_unknown_authority;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
      return errc::cert_name_mismatch;
    // Whatever is left lands here, an expired certificate (X509_V_ERR_CERT_HAS_EXPIRED) for one.
    default:
      return errc::cert_invalid;
  }
}

// Without verification the chain, the name and the dates go unchecked; a key too weak for the
// security level is refused all the same.
bool keyStrengthOnly(bool preverified, net::ssl::verify_context& vc) {
  // Returning true on an error tells OpenSSL to carry on with the chain.
  if (preverified) return true;
  switch (X509_STORE_CTX_get_error(vc.native_handle())) {
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
    case X509_V_ERR_CA_MD_TOO_WEAK:
      return false;
    default:
      return true;
  }
}

}  // namespace

bool isCertError(const Error& err) {
  return err.any([](const error_code& ec) {
    if (ec == errc::cert_unknown_authority || ec == errc::cert_name_mismatch ||
        ec == errc::cert_invalid)
      return true;
    // The TLS layer's own code packs library and reason together, so only the reason part is
    // compared.
    return ec.category() == net::error::get_ssl_category() &&
           ERR_GET_REASON(ec.value()) == SSL_R_CERTIFICATE_VERIFY_FAILED;
  });
}

std::shared_ptr<net::ssl::context> makeTlsContext(const CertPool& roots, bool skipVerify) {
  auto ctx = std::make_shared<net::ssl::context>(newTlsClientContext());
  SSL_CTX* h = ctx->native_handle();
  if (skipVerify) {
    // Still verify_peer: under verify_none a client handshake would go on even when the callback
    // returns false.
    ctx->set_verify_mode(net::ssl::verify_peer);
    ctx->set_verify_callback(keyStrengthOnly);
    return ctx;
  }
  ctx->set_verify_mode(net::ssl::verify_peer);
  if (roots) {
    // set1 takes its own reference, so the caller's pool keeps its store.
    SSL_CTX_set1_cert_store(h, roots.get());
  } else {
    error_code ignored;  // no system roots: every certificate then fails as unknown authority
    ctx->set_default_verify_paths(ignored);
  }
  return ctx;
}

bool NameCheck::operator()(bool preverified, net::ssl::verify_context& vc) const {
  // An earlier failure keeps its own error code and is not overwritten by a name mismatch.
  if (!preverified) return false;
  X509_STORE_CTX* x = vc.native_handle();
  // Only the leaf names the hub.
  if (X509_STORE_CTX_get_error_depth(x) > 0) return true;
  X509* cert = X509_STORE_CTX_get_current_cert(x);
  // Both checks return a negative number on an internal error or malformed input; comparing with 1
  // makes that a mismatch.
  bool matches = ip ? X509_check_ip_asc(cert, name.c_str(), 0) == 1
                    : X509_check_host(cert, name.data(), name.size(),
                                      X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr) == 1;
  if (matches) return true;
  X509_STORE_CTX_set_error(x, ip ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH);
  return false;
}

Error handshakeError(SSL* ssl, error_code ec) {
  long v = SSL_get_verify_result(ssl);
  // No certificate failure was recorded, as when the connection broke before one arrived.
  if (v == X509_V_OK) return Error(ec);
  std::string what = X509_verify_cert_error_string(v);
  Error kind(what, certKind(v));
  return Error::wrap("tls: failed to verify certificate: " + what, kind);
}

}  // namespace vell
