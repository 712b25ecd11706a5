#include "client/tls_verify.hpp"

#include "client/tls.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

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
    default:
      return errc::cert_invalid;
  }
}

}  // namespace

bool isCertError(const Error& err) {
  return err.any([](const error_code& ec) {
    if (ec == errc::cert_unknown_authority || ec == errc::cert_name_mismatch ||
        ec == errc::cert_invalid)
      return true;
    return ec.category() == net::error::get_ssl_category() &&
           ERR_GET_REASON(ec.value()) == SSL_R_CERTIFICATE_VERIFY_FAILED;
  });
}

std::shared_ptr<net::ssl::context> makeTlsContext(const CertPool& roots, bool skipVerify) {
  auto ctx = std::make_shared<net::ssl::context>(newTlsClientContext());
  SSL_CTX* h = ctx->native_handle();
  if (skipVerify) {
    ctx->set_verify_mode(net::ssl::verify_none);
    return ctx;
  }
  ctx->set_verify_mode(net::ssl::verify_peer);
  if (roots) {
    SSL_CTX_set1_cert_store(h, roots.get());
  } else {
    error_code ignored;  // no system roots: every certificate then fails as unknown authority
    ctx->set_default_verify_paths(ignored);
  }
  return ctx;
}

bool NameCheck::operator()(bool preverified, net::ssl::verify_context& vc) const {
  if (!preverified) return false;
  if (net::ssl::host_name_verification(name)(preverified, vc)) return true;
  X509_STORE_CTX_set_error(vc.native_handle(),
                           ip ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH);
  return false;
}

Error handshakeError(SSL* ssl, error_code ec) {
  long v = SSL_get_verify_result(ssl);
  if (v == X509_V_OK) return Error(ec);
  std::string what = X509_verify_cert_error_string(v);
  Error kind(what, certKind(v));
  return Error::wrap("tls: failed to verify certificate: " + what, kind);
}

}  // namespace vell
