/*
 * Makes keys and X.509 certificates in memory with OpenSSL and returns them as PEM text.
 * makeTestCerts builds a CA, a leaf that it signs and a self-signed leaf; makeLeaf reads the CA
 * back from its PEM to sign one more leaf of a chosen shape. Both go through makeCert, and a
 * failed check throws std::runtime_error.
 */
#include "support/certs.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace vell::test {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("making test certificates: ") + what);
}

Key makeKey() {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

// The public key must be in cert already, because the value "hash" is worked out from the
// subject's key.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext puts a copy into the certificate, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// A certificate for key, signed by issuerKey (itself when issuer is null). A leaf takes its
// names, validity and digest from shape.
Cert makeCert(EVP_PKEY* key, const char* cn, long serial, bool ca, X509* issuer,
              EVP_PKEY* issuerKey, const LeafShape& shape = {}) {
  Cert cert(X509_new(), X509_free);
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), shape.fromSeconds);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), shape.toSeconds);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject name has to be filled in before it
  // is copied as the issuer's.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    if (!shape.san.empty()) addExt(cert.get(), signer, NID_subject_alt_name, shape.san.c_str());
    addExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  addExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  // The signature covers all that was set above, so it comes last. X509_sign gives the signature's
  // size, or 0 on failure.
  check(X509_sign(cert.get(), issuerKey ? issuerKey : key, shape.sha1 ? EVP_sha1() : EVP_sha256()) >
            0,
        "X509_sign");
  return cert;
}

template <class T>
T fromPem(const std::string& text, T (*read)(BIO*, T*, pem_password_cb*, void*)) {
  // The BIO reads text in place without copying it, so text must outlive the BIO.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), int(text.size())),
                                                BIO_free);
  T out = read(bio.get(), nullptr, nullptr, nullptr);
  check(out != nullptr, "reading PEM");
  return out;
}

std::string pem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data;
  long n = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own memory, so the bytes are copied before the BIO is freed.
  return std::string(data, n);
}

std::string pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // No cipher is given, so the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, n);
}

}  // namespace

TestCerts makeTestCerts(const std::string& caName) {
  TestCerts t;
  Key caKey = makeKey(), leafKey = makeKey(), selfKey = makeKey();
  Cert ca = makeCert(caKey.get(), caName.c_str(), 1, true, nullptr, nullptr);
  Cert leaf = makeCert(leafKey.get(), "localhost", 2, false, ca.get(), caKey.get());
  Cert self = makeCert(selfKey.get(), "localhost", 3, false, nullptr, nullptr);
  t.ca = {pem(ca.get()), pem(caKey.get())};
  t.leaf = {pem(leaf.get()), pem(leafKey.get())};
  t.self = {pem(self.get()), pem(selfKey.get())};
  return t;
}

KeyPair makeLeaf(const TestCerts& certs, const LeafShape& shape) {
  Key caKey(fromPem<EVP_PKEY*>(certs.ca.keyPem, PEM_read_bio_PrivateKey), EVP_PKEY_free);
  Cert ca(fromPem<X509*>(certs.ca.certPem, PEM_read_bio_X509), X509_free);
  Key key(shape.rsaBits ? EVP_RSA_gen(unsigned(shape.rsaBits)) : EVP_EC_gen("P-256"),
          EVP_PKEY_free);
  check(key != nullptr, "making the leaf's key");
  Cert leaf = makeCert(key.get(), shape.cn.c_str(), 10, false, ca.get(), caKey.get(), shape);
  return {pem(leaf.get()), pem(key.get())};
}

const TestCerts& testCerts() {
  // The static is built on the first call, and C++ makes other threads wait until it is ready.
  static const TestCerts certs = makeTestCerts();
  return certs;
}

}  // namespace vell::test
