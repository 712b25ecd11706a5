#include "net/notify.hpp"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <string>

namespace vell {

namespace {

void send(const std::string& message) {
  // The variable stays set: a service manager that restarts the process passes it again anyway.
  if (notifyWanted()) sd_notify(0, message.c_str());
}

// One line per status: a line feed would start a new variable assignment.
std::string statusLine(std::string_view status) {
  std::string line = "STATUS=";
  for (char c : status) line += (c == '\n' ? ' ' : c);
  return line;
}

}  // namespace

bool notifyWanted() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

void notifyReady(std::string_view status) {
  send("READY=1\n" + statusLine(status));
}

void notifyStatus(std::string_view status) {
  send(statusLine(status));
}

void notifyStopping() {
  send("STOPPING=1");
}

}  // namespace vell
