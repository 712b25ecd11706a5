#include "support/dns_stub.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

namespace vell::test {

namespace {

constexpr int kTypeA = 1, kTypeAAAA = 28;

void put16(std::string& s, unsigned v) {
  s += char(v >> 8);
  s += char(v & 0xff);
}

}  // namespace

DnsStub::DnsStub(Reply reply, std::multimap<std::string, std::string> table)
    : reply_(reply), table_(std::move(table)), fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The receive times out so that the server thread sees its stop.
  timeval tv{0, 50'000};
  setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("dns stub: cannot bind 127.0.0.1");
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

DnsStub::~DnsStub() {
  stop_ = true;
  thread_.join();
}

void DnsStub::serve() {
  while (!stop_) {
    char buf[1500];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 12) continue;
    ++queries_;
    if (reply_ == Reply::Silent) continue;
    std::string out = answer(std::string(buf, size_t(n)));
    if (!out.empty())
      sendto(fd_.get(), out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

// The reply to one query: its header flagged as an answer, its question, and the records.
std::string DnsStub::answer(const std::string& query) const {
  size_t at = 12;
  std::string name;
  while (at < query.size() && query[at] != 0) {
    size_t label = uint8_t(query[at]);
    if (!name.empty()) name += '.';
    name += query.substr(at + 1, label);
    at += 1 + label;
  }
  size_t questionEnd = at + 5;  // the root label, the type and the class
  if (questionEnd > query.size()) return "";
  int type = uint8_t(query[at + 1]) << 8 | uint8_t(query[at + 2]);

  int rcode = 0;
  std::string records;
  int count = 0;
  if (reply_ == Reply::NoSuchName) rcode = 3;
  if (reply_ == Reply::ServerFailure) rcode = 2;
  if (reply_ == Reply::Table && !table_.contains(name)) rcode = 3;
  auto [first, last] = table_.equal_range(name);
  for (auto it = first; rcode == 0 && it != last; ++it) {
    unsigned char addr[16];
    bool v6 = inet_pton(AF_INET6, it->second.c_str(), addr) == 1;
    if (!v6 && inet_pton(AF_INET, it->second.c_str(), addr) != 1) continue;
    if (type != (v6 ? kTypeAAAA : kTypeA)) continue;
    put16(records, 0xc00c);  // the name, as a pointer to the question's
    put16(records, unsigned(type));
    put16(records, 1);  // IN
    put16(records, 0);  // a TTL of 60 s
    put16(records, 60);
    put16(records, v6 ? 16 : 4);
    records.append(reinterpret_cast<const char*>(addr), v6 ? 16 : 4);
    ++count;
  }
  std::string out = query.substr(0, questionEnd);
  out[2] = char(0x80 | (query[2] & 0x79));  // a response, the query's opcode and RD
  out[3] = char(0x80 | rcode);              // recursion available
  out[4] = 0, out[5] = 1;                   // one question
  out[6] = 0, out[7] = char(count);         // the answers
  for (int i = 8; i < 12; ++i) out[i] = 0;  // no authority, no additional records
  return out + records;
}

}  // namespace vell::test
