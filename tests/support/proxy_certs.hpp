#pragma once
// Certificates made at test time through the OpenSSL API: a CA and a leaf that it signs for
// 127.0.0.1, ::1 and localhost.
#include <string>

namespace vell::test {

struct TestCert {
  std::string certPem;
  std::string keyPem;
};

struct TestPKI {
  TestCert ca;
  TestCert leaf;  // signed by ca
};

// A fresh CA named commonName and a leaf for the loopback names, valid from an hour ago for a day.
TestPKI makeTestPKI(const std::string& commonName = "vell-ducto test CA");

void writeFile(const std::string& path, const std::string& text);

}  // namespace vell::test
