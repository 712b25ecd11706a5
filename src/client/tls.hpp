#pragma once
#include <boost/asio/ssl/context.hpp>

namespace vell {

// A TLS client context with the choices every connection of the client shares, to the hub and to
// an https proxy alike: TLS 1.2 at least; the key-exchange groups X25519, P-256, P-384 and P-521
// only; the system's security level (Debian's is 2: no RSA keys under 2048 bits, no SHA-1
// signatures), which holds even where verification is skipped; names checked against the
// subjectAltName alone, never the subject's CN; no session cache and no tickets, so every
// handshake is full. Verification is left to the caller.
boost::asio::ssl::context newTlsClientContext();

}  // namespace vell
