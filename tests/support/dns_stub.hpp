#pragma once
// A name server on 127.0.0.1 for the resolver's tests, named to the program by VELL_DNS_SERVERS:
// it answers every query with one fixed kind of reply, or never (a server that hangs), and
// counts the queries it was asked.
#include "support/sockets.hpp"

#include <atomic>
#include <map>
#include <string>
#include <thread>

namespace vell::test {

class DnsStub {
 public:
  enum class Reply {
    Silent,         // reads queries and never answers
    NoSuchName,     // NXDOMAIN
    ServerFailure,  // SERVFAIL
    Table,          // the addresses of the table; a name it lacks does not exist
  };
  // table: name → its addresses, IPv4 and IPv6 literals, answered in this order.
  explicit DnsStub(Reply reply, std::multimap<std::string, std::string> table = {});
  ~DnsStub();
  DnsStub(const DnsStub&) = delete;
  DnsStub& operator=(const DnsStub&) = delete;

  // "127.0.0.1:port", the value of VELL_DNS_SERVERS.
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  int queries() const { return queries_.load(); }

 private:
  void serve();
  std::string answer(const std::string& query) const;

  Reply reply_;
  std::multimap<std::string, std::string> table_;
  Fd fd_;
  int port_ = 0;
  std::atomic<int> queries_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vell::test
