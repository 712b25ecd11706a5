// The frame codec against the plain socket calls it wraps: frames written with frameWriter and
// read back by the hub's own frame loop (framesToDatagrams over its reader with borrowed blocks)
// over a loopback TCP connection, against the same bytes written and read with blocking
// send/recv. Prints each codec figure as a ratio to its baseline.
#include "tunnel/frame.hpp"
#include "tunnel/relay.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <map>

namespace net = boost::asio;

namespace {

using namespace vell;
using net::ip::tcp;
// Frames in flight per round: as many as the socket buffers surely hold, at most 64.
int batchFor(size_t n) {
  return int(std::clamp<size_t>((128 << 10) / (n + 2), 1, 64));
}

struct Loopback {
  net::io_context ioc;
  tcp::socket a{ioc}, b{ioc};
  Loopback() {
    tcp::acceptor acc(ioc, {net::ip::address_v4::loopback(), 0});
    a.connect(acc.local_endpoint());
    acc.accept(b);
    a.set_option(tcp::no_delay(true));
  }
};

void rawSendRecv(benchmark::State& state) {
  size_t n = size_t(state.range(0));
  int kBatch = batchFor(n);
  Loopback lo;
  std::vector<uint8_t> out(n + 2, 7), in(n + 2);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) net::write(lo.a, net::buffer(out));
    for (int i = 0; i < kBatch; ++i) net::read(lo.b, net::buffer(in));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * int64_t(n));
}

void codec(benchmark::State& state) {
  size_t n = size_t(state.range(0));
  int kBatch = batchFor(n);
  Loopback lo;
  using Link = TunnelLink<net::ip::tcp::socket>;
  auto writerLink = std::make_shared<Link>(std::move(lo.a));
  auto readerLink = std::make_shared<Link>(std::move(lo.b), 4096);
  frameWriter writer(writerLink->io, std::chrono::seconds(15));
  std::vector<uint8_t> datagram(n, 7);
  FrameReader reader(readerLink->io, BorrowedBytes(readerLink->buffer));
  // Counts the datagrams; the keepalive frame that closes each round ends the loop's run.
  struct Sink {
    size_t n;
    int got = 0;
    bool ready() const { return true; }
    const net::ip::udp::endpoint* to() const { return nullptr; }
    net::awaitable<void> send(DatagramBatch& batch) {
      for (unsigned i = 0; i < batch.count; ++i)
        if (batch.iovs[i].iov_len != n) std::abort();
      got += int(batch.count);
      co_return;
    }
    net::awaitable<error_code> keepalives(unsigned) { co_return net::error::operation_aborted; }
  } sink{n};
  auto round = [&]() -> net::awaitable<void> {
    for (int i = 0; i < kBatch; ++i) co_await writer.write(datagram);
    co_await writer.write({});
    sink.got = 0;
    auto ec = co_await framesToDatagrams(reader, sink, std::chrono::seconds(180));
    if (ec != net::error::operation_aborted || sink.got != kBatch) std::abort();
  };
  // Kept busy between rounds: a context that runs out of work stops, and then runs nothing more.
  auto busy = net::make_work_guard(lo.ioc);
  for (auto _ : state) {
    // Run until this round is done; with the guard the context never runs out of work.
    bool done = false;
    net::co_spawn(lo.ioc, round(), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      done = true;
    });
    while (!done) lo.ioc.run_one();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * int64_t(n));
}

BENCHMARK(rawSendRecv)->Arg(100)->Arg(1400)->Arg(65535);
BENCHMARK(codec)->Arg(100)->Arg(1400)->Arg(65535);

// Keeps each run's frames per second so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nframes per second, codec / plain socket calls (same run):\n");
  for (const char* size : {"100", "1400", "65535"}) {
    double raw = reporter.rates["rawSendRecv/" + std::string(size)];
    double ours = reporter.rates["codec/" + std::string(size)];
    if (raw > 0) std::printf("  %5s-byte datagrams: %.2f\n", size, ours / raw);
  }
  benchmark::Shutdown();
}
