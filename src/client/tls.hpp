#pragma once
#include <boost/asio/ssl/context.hpp>

namespace vell {

// A TLS client context with the choices every connection of the client shares, to the hub and to
// an https proxy alike: TLS 1.2 at least; the key-exchange groups X25519, P-256, P-384 and P-521
// only; security level 0, so that SHA-1 signatures in TLS 1.2 and RSA keys under 1024 bits are
// still accepted from old servers; no session cache and no tickets, so every handshake is full.
// Verification is left to the caller.
boost::asio::ssl::context newTlsClientContext();

}  // namespace vell
