#include "client/certificates.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <climits>
#include <cstring>

namespace vell {

namespace {

// One block as PEM_read_bio gives it; the three parts are OpenSSL's to free.
struct PemBlock {
  char* label = nullptr;
  char* headers = nullptr;
  unsigned char* data = nullptr;
  long size = 0;
  ~PemBlock() {
    OPENSSL_free(label);
    OPENSSL_free(headers);
    OPENSSL_free(data);
  }
};

// The block's certificate when it is a clean one: the right label, no headers ("Proc-Type: ..."
// marks an encrypted block) and DER that is one certificate and nothing more.
X509* certificateOf(const PemBlock& b) {
  if (std::strcmp(b.label, PEM_STRING_X509) != 0 || b.headers[0] != '\0') return nullptr;
  const unsigned char* p = b.data;
  X509* cert = d2i_X509(nullptr, &p, b.size);
  if (cert && p != b.data + b.size) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

}  // namespace

CertPool systemCertPool() {
  CertPool pool(X509_STORE_new(), X509_STORE_free);
  X509_STORE_set_default_paths(pool.get());
  ERR_clear_error();
  return pool;
}

int addPemCertificates(X509_STORE* pool, std::string_view pem) {
  if (pem.size() > INT_MAX) return 0;
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                               BIO_free);
  int added = 0;
  for (;;) {
    PemBlock b;
    const auto before = BIO_pending(in.get());
    if (PEM_read_bio(in.get(), &b.label, &b.headers, &b.data, &b.size) != 1) {
      // Only the end of the text ends the search: a broken block is passed over like any other
      // text between blocks, and the reader goes on after it.
      unsigned long why = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_REASON(why) == PEM_R_NO_START_LINE || BIO_pending(in.get()) == before) break;
      continue;
    }
    if (X509* cert = certificateOf(b)) {
      if (X509_STORE_add_cert(pool, cert) == 1) ++added;
      X509_free(cert);
    }
  }
  ERR_clear_error();
  return added;
}

}  // namespace vell
