#pragma once
// The trust the client puts in the hub's certificate: the system's roots and the certificates of
// a PEM bundle, in one pool.
#include <memory>
#include <string_view>

typedef struct x509_store_st X509_STORE;

namespace vell {

// A pool of trusted root certificates, shared by every attempt's TLS settings.
using CertPool = std::shared_ptr<X509_STORE>;

// The system's trusted roots, or an empty pool when they cannot be loaded.
CertPool systemCertPool();

// Adds every CERTIFICATE block of a PEM text that has no headers and parses as an X.509
// certificate; other blocks, text between blocks and broken blocks are skipped. Gives how many
// were added.
int addPemCertificates(X509_STORE* pool, std::string_view pem);

}  // namespace vell
