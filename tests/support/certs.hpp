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

// A fresh set with its own CA; EC P-256 keys, valid from an hour ago for a day. The leaves name
// localhost, 127.0.0.1 and ::1.
TestCerts makeTestCerts(const std::string& caName = "vell test CA");
// One set made once per process.
const TestCerts& testCerts();

}  // namespace vell::test
