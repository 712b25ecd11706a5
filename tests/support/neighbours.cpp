/*
 * Writes configurations into a test's directory and runs nginx and tinyproxy from them as child
 * processes. The Tinyproxy constructor returns only after waitListening has reached its port; the
 * Nginx constructor does not wait, so a test has to do that before it connects. Both destructors
 * ask for an orderly stop first and send SIGKILL when the time runs out, leaving the reaping to
 * the Child member.
 */
#include "support/neighbours.hpp"

#include "support/sockets.hpp"
#include "support/wait.hpp"

#include <signal.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace vell::test {

bool waitListening(Child& child, int port, std::chrono::milliseconds limit) {
  bool listening = false;
  // The child is checked before each dial, so its exit ends the polling early and leaves listening
  // false.
  eventually([&] { return child.wait(0ms) || (listening = bool(dialTcp(port, 1s))); }, limit);
  return listening;
}

std::string writeNginxConf(const std::string& d, const std::string& site) {
  // nginx does not create the directory of its error log, so it has to exist before the start.
  std::filesystem::create_directories(d + "/logs");
  writeFile(d + "/site.conf", site);
  std::ostringstream conf;
  conf << "worker_processes 1;\npid " << d << "/nginx.pid;\nerror_log " << d
       << "/logs/error.log;\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n"
       << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d
       << "/proxy;\n  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d
       << "/uwsgi;\n  scgi_temp_path " << d << "/scgi;\n  include " << d << "/site.conf;\n}\n";
  writeFile(d + "/nginx.conf", conf.str());
  return d + "/nginx.conf";
}

Nginx::Nginx(const TempDir& dir, const std::string& site) {
  const std::string& d = dir.path();
  // "daemon off;" keeps the started pid as the nginx master, which the destructor's signals must
  // reach.
  child_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-c", writeNginxConf(d, site), "-e",
                               d + "/logs/error.log", "-g", "daemon off;"});
}

Nginx::~Nginx() {
  child_->signal(SIGQUIT);
  if (!child_->wait(5s)) child_->signal(SIGKILL);
}

Tinyproxy::Tinyproxy(const TempDir& dir, uint16_t connectPort, const std::string& basicAuth) {
  std::ostringstream conf;
  // port_ is declared before child_, so it is already constructed when port() is called here.
  conf << "Port " << port() << "\nListen 127.0.0.1\nAllow 127.0.0.1\nConnectPort " << connectPort
       << "\nTimeout 30\nMaxClients 16\nSyslog Off\nLogLevel Info\n"
       << "LogFile \"" << dir.file("tinyproxy.log") << "\"\nPidFile \"" << dir.file("tinyproxy.pid")
       << "\"\n";
  if (!basicAuth.empty()) conf << "BasicAuth " << basicAuth << "\n";
  std::string confPath = dir.write("tinyproxy.conf", conf.str());
  child_ =
      std::make_unique<Child>(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", confPath});
  // On a throw ~Tinyproxy does not run, but the child_ member is still destroyed and ends the
  // process.
  if (!waitListening(*child_, port(), 5s))
    throw std::runtime_error("tinyproxy did not listen within 5 s: " + child_->output() +
                             readFile(dir.file("tinyproxy.log")));
}

Tinyproxy::~Tinyproxy() {
  child_->signal(SIGTERM);
  if (!child_->wait(3s)) child_->signal(SIGKILL);
}

}  // namespace vell::test
