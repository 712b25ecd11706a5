#include "client/tls.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace vell {

boost::asio::ssl::context newTlsClientContext() {
  boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
  SSL_CTX* h = ctx.native_handle();
  SSL_CTX_set_min_proto_version(h, TLS1_2_VERSION);
  SSL_CTX_set1_groups_list(h, "X25519:P-256:P-384:P-521");
  // Browsers and current TLS libraries ignore a name that is only in the subject's CN.
  X509_VERIFY_PARAM_set_hostflags(SSL_CTX_get0_param(h), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  SSL_CTX_set_session_cache_mode(h, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(h, SSL_OP_NO_TICKET);
  return ctx;
}

}  // namespace vell
