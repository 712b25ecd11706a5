#pragma once
// A small TLS hub on loopback for the client's tests: it checks the upgrade request, answers it
// (or not), and then echoes every byte, so every frame comes back as it was sent.
#include "hub/server.hpp"
#include "support/certs.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vell::test {

struct HubBehaviour {
  enum Stage {
    kEcho,    // answer, then echo
    kSilent,  // answer, then read and drop everything
    kCloseAfterAnswer,
    kHangHandshake,   // accept TCP and never speak TLS
    kHangAnswer,      // read the request, never answer
    kCloseAtRequest,  // read the request and close
  };
  Stage stage = kEcho;
  std::string answer = std::string(kSwitchAnswer);
  std::string afterAnswer;  // sent in the same write as the answer, so in the same TLS record
  // The first this many connections are closed as soon as they are accepted: the client's first
  // tries fail, and a tunnel stands only after them.
  int refuseFirst = 0;
  // Of the connections served (after those refused), the first this many are kSilent.
  int silentFirst = 0;
  // TLS 1.2 at most: a small RSA key cannot sign in TLS 1.3, where the hub, not the client,
  // would then end the handshake.
  bool tls12 = false;

  static HubBehaviour at(Stage s) {
    HubBehaviour b;
    b.stage = s;
    return b;
  }
};

class TestHub {
 public:
  TestHub(const KeyPair& cert, HubBehaviour behaviour = {});
  ~TestHub();

  uint16_t port() const { return port_; }
  std::string hub() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const;
  std::vector<std::string> requests() const;
  // The bytes that came after the upgrade request on each connection served, in order.
  std::vector<std::string> received() const;
  // Closes every open connection (the client then sees its tunnel end).
  void closeAll();
  // Waits until at least n connections were accepted; false after the limit.
  bool waitAccepted(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // Waits until the first bytes of at least n connections arrived (for kHangHandshake: the
  // client's hello); false after the limit.
  bool waitSpoken(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace vell::test
