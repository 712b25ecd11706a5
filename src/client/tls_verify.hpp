#pragma once
// The hub's certificate as the client checks it: the kinds of failure the fallback reacts to,
// the TLS settings of one attempt, the name check, and the handshake's error in those terms.
#include "base/error.hpp"
#include "client/certificates.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/verify_context.hpp>

#include <memory>
#include <string>

#include <openssl/ssl.h>

namespace vell {

// True when err, or any error it wraps, is a certificate failure.
bool isCertError(const Error& err);

// The TLS settings of one attempt, made anew each time: the given roots (absent: the system's),
// or no verification beyond the key's strength, which the security level sets.
std::shared_ptr<boost::asio::ssl::context> makeTlsContext(const CertPool& roots, bool skipVerify);

// The hub's name (or IP address) checked against the leaf's subjectAltName alone, never the
// subject's CN, with the failure recorded as a name mismatch so that the handshake's error tells
// it apart from an untrusted chain.
struct NameCheck {
  std::string name;
  bool ip;
  bool operator()(bool preverified, boost::asio::ssl::verify_context& vc) const;
};

// A failed handshake with the hub: a certificate failure by its kind, else the TLS layer's error.
Error handshakeError(SSL* ssl, error_code ec);

}  // namespace vell
