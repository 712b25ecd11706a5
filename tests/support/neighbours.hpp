#pragma once
// Real neighbours from Debian, started by the test itself on loopback ports and stopped by the
// destructor: nginx in front of the hub, tinyproxy in front of the client.
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/sockets.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace vell::test {

// True once 127.0.0.1:port accepts a TCP connection, while child still runs; false after the
// limit or when the child ended.
bool waitListening(Child& child, int port, std::chrono::milliseconds limit);

// nginx's main configuration for a prefix of its own in dir: its pid, error log and temporary
// paths there, and the site configuration `site` (server blocks) in its http block. Gives the
// path of the configuration written.
std::string writeNginxConf(const std::string& dir, const std::string& site);

// nginx in the foreground with the configuration writeNginxConf makes.
class Nginx {
 public:
  Nginx(const TempDir& dir, const std::string& site);
  ~Nginx();
  Child& process() { return *child_; }

 private:
  std::unique_ptr<Child> child_;
};

// tinyproxy in the foreground on a loopback port held for it, allowing CONNECT to connectPort only;
// with basicAuth ("user password") it asks for those credentials. Throws when it does not listen
// within 5 s.
class Tinyproxy {
 public:
  Tinyproxy(const TempDir& dir, uint16_t connectPort, const std::string& basicAuth = {});
  ~Tinyproxy();
  uint16_t port() const { return uint16_t(port_.port()); }

 private:
  HeldPort port_;
  std::unique_ptr<Child> child_;
};

}  // namespace vell::test
