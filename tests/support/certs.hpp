#pragma once
// Certificates made at test time with the OpenSSL API: a CA, a leaf that it signs for
// 127.0.0.1, ::1 and localhost, and a self-signed leaf for the same names.
#include <string>

namespace vell::test {

struct KeyPair {
  std::string certPem;
  std::string keyPem;
};

struct TestCerts {
  KeyPair ca;
  KeyPair leaf;  // signed by ca; names localhost and 127.0.0.1
  KeyPair self;  // self-signed; same names
};

// How a leaf departs from a good one, for tables of certificates that a client must judge.
struct LeafShape {
  int rsaBits = 0;    // an RSA key of this size; 0: EC P-256
  bool sha1 = false;  // signed with SHA-1 rather than SHA-256
  std::string cn = "localhost";
  std::string san = "DNS:localhost,IP:127.0.0.1,IP:::1";  // empty: no subjectAltName at all
  long fromSeconds = -3600;                               // validity, from now
  long toSeconds = 24 * 3600;
};

// A leaf of the given shape, signed by the CA of certs.
KeyPair makeLeaf(const TestCerts& certs, const LeafShape& shape);

// A fresh set with its own CA; EC P-256 keys, valid from an hour ago for a day. The leaves name
// localhost, 127.0.0.1 and ::1.
TestCerts makeTestCerts(const std::string& caName = "vell test CA");
// One set made once per process.
const TestCerts& testCerts();

}  // namespace vell::test
