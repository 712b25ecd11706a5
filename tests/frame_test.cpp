// The frame codec on real loopback TCP connections.
#include "tunnel/frame.hpp"
#include "client/tls_session.hpp"
#include "support/asio_runner.hpp"
#include "support/certs.hpp"
#include "support/manual_clock.hpp"
#include "support/memory_stream.hpp"
#include "support/wait.hpp"
#include "tunnel/relay.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <random>
#include <thread>

#include <poll.h>

#include <sys/ioctl.h>

#include <linux/sockios.h>

namespace vell {

namespace net = boost::asio;

namespace {

using net::ip::tcp;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

using Link = TunnelLink<tcp::socket>;
using Writer = frameWriter<WatchedStream<tcp::socket>>;

// A loopback TCP connection: `link` is ours, with initial bytes already in its buffer; `peer`
// is the raw far end.
struct Pair {
  std::shared_ptr<Link> link;
  tcp::socket peer;
  FrameReader<WatchedStream<tcp::socket>, OwnedBytes> reader;

  const net::any_io_executor& ex() const { return link->watch.executor(); }
  // Closes our end as another thread would, through the stream's strand.
  void close() { StreamWatch::closeFromAnywhere(std::shared_ptr<StreamWatch>(link, &link->watch)); }
};

Pair connectedPair(test::AsioRunner& io, const Bytes& initial = {},
                   StreamWatch::Now now = &StreamWatch::Clock::now) {
  tcp::acceptor acceptor(io.ioc(), {net::ip::address_v4::loopback(), 0});
  tcp::socket a(io.strand()), b(io.strand());
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  std::string_view held((const char*)initial.data(), initial.size());
  auto link = std::make_shared<Link>(std::move(a), 4096, held, now);
  return {link, std::move(b), ownedReader(link->io, link->buffer)};
}

// Whether a read (or write) is pending on our end, asked on its strand.
bool pending(Pair& p) {
  auto f = net::co_spawn(
      p.ex(), [&]() -> net::awaitable<bool> { co_return p.link->watch.pending(); },
      net::use_future);
  return f.get();
}

Bytes frame(size_t n, uint8_t fill) {
  Bytes f(2 + n, fill);
  f[0] = uint8_t(n >> 8);
  f[1] = uint8_t(n);
  return f;
}

class FrameTest : public ::testing::Test {
 protected:
  test::AsioRunner io{2};
};

TEST_F(FrameTest, WriterPutsExactlyOneWholeFrame) {
  for (size_t n : {size_t(0), size_t(1), size_t(258), size_t(65535)}) {
    auto p = connectedPair(io);
    Writer w(p.link->io, 15s);
    Bytes datagram(n, 0xab);
    auto ec = io.run(p.ex(), w.write(datagram));
    ASSERT_FALSE(ec) << n;
    p.close();
    Bytes got;
    boost::system::error_code rec;
    net::read(p.peer, net::dynamic_buffer(got), rec);
    EXPECT_EQ(got, frame(n, 0xab)) << n;
  }
}

TEST_F(FrameTest, WriterRefusesOversizedDatagramWithoutTouchingTheStream) {
  auto p = connectedPair(io);
  Writer w(p.link->io, 0s);
  // A deadline in the past would fail any write; errTooBig must come first and leave it alone.
  p.link->watch.setWriteDeadline(StreamWatch::Clock::now() - 1s);
  Bytes big(65536, 1);
  EXPECT_EQ(io.run(p.ex(), w.write(big)), errTooBig);
  EXPECT_EQ(io.run(p.ex(), w.write(Bytes{1})), errc::timeout)
      << "timeout 0 must never change the write deadline";
  p.close();
  Bytes got;
  boost::system::error_code rec;
  net::read(p.peer, net::dynamic_buffer(got), rec);
  EXPECT_TRUE(got.empty());
}

TEST_F(FrameTest, PositiveTimeoutSetsAFreshDeadlinePerFrame) {
  auto p = connectedPair(io);
  Writer w(p.link->io, 15s);
  p.link->watch.setWriteDeadline(StreamWatch::Clock::now() - 1s);
  EXPECT_FALSE(io.run(p.ex(), w.write(Bytes{7})));
}

TEST_F(FrameTest, WritersNeverMixOrCutFrames) {
  constexpr int kFrames = 1000;
  // Writer 1 hands over datagrams; writer 2 lays its frames out itself, header and payload as a
  // gather list, as the relay does. Alone, writer 2 always finds the lock free and the socket
  // sometimes full or with room for part of a frame; together, one waits for the other.
  const std::vector<std::vector<bool>> cases = {{false, true}, {true}};
  for (const auto& laidOut : cases) {
    SCOPED_TRACE(laidOut.size());
    auto p = connectedPair(io);
    // Small buffers fill at once; smaller ones make loopback TCP itself crawl.
    p.link->next.set_option(tcp::socket::send_buffer_size(32768));
    p.peer.set_option(tcp::socket::receive_buffer_size(32768));
    auto w = std::make_shared<Writer>(p.link->io, 15s);
    auto writer = [w](uint8_t tag, bool laidOut) -> net::awaitable<error_code> {
      for (int i = 0; i < kFrames; ++i) {
        // Varying sizes make a torn frame visible as a bad length or a wrong fill byte.
        Bytes d(1 + (i * 37) % 3000, tag);
        if (!laidOut) {
          if (auto ec = co_await w->write(d)) co_return ec;
          continue;
        }
        uint8_t header[kHeaderSize];
        encodeHeader(d.size(), header);
        std::array<net::const_buffer, 2> frames{net::buffer(header), net::buffer(d)};
        if (auto ec = co_await w->writeFrames(frames)) co_return ec;
      }
      co_return error_code{};
    };
    auto all = [&]() -> net::awaitable<void> {
      using namespace net::experimental::awaitable_operators;
      if (laidOut.size() == 1) {
        EXPECT_FALSE(co_await writer(2, laidOut[0]));
        co_return;
      }
      auto [a, b] = co_await (writer(1, laidOut[0]) && writer(2, laidOut[1]));
      EXPECT_FALSE(a);
      EXPECT_FALSE(b);
    };
    std::thread reader([&] {
      int seen[3] = {0, 0, 0};
      for (;;) {
        uint8_t h[2];
        boost::system::error_code ec;
        net::read(p.peer, net::buffer(h), ec);
        if (ec) break;
        size_t n = size_t(h[0]) << 8 | h[1];
        Bytes body(n);
        net::read(p.peer, net::buffer(body), ec);
        ASSERT_FALSE(ec);
        ASSERT_GE(n, 1u);
        uint8_t tag = body[0];
        ASSERT_TRUE(tag == 1 || tag == 2);
        ASSERT_EQ(n, 1 + (seen[tag] * 37) % 3000);
        for (auto b : body) ASSERT_EQ(b, tag);
        ++seen[tag];
      }
      EXPECT_EQ(seen[1], laidOut.size() == 2 ? kFrames : 0);
      EXPECT_EQ(seen[2], kFrames);
    });
    io.run(p.ex(), all(), 30s);
    p.close();
    reader.join();
  }
}

struct ReadCase {
  const char* name;
  Bytes wire;  // what the peer sends before it closes
  std::vector<std::pair<size_t, error_code>> results;
};

TEST_F(FrameTest, ReadFrameResultsAndEndsOfStream) {
  Bytes big = frame(258, 9);
  Bytes two = frame(3, 1);
  Bytes second = frame(0, 0);
  two.insert(two.end(), second.begin(), second.end());
  const ReadCase cases[] = {
      {"keepalive", {0, 0}, {{0, {}}, {0, errc::eof}}},
      {"258 bytes", big, {{258, {}}, {0, errc::eof}}},
      {"two frames", two, {{3, {}}, {0, {}}, {0, errc::eof}}},
      {"nothing", {}, {{0, errc::eof}}},
      {"one header byte", {0}, {{0, errc::unexpected_eof}}},
      {"header only", {0, 5}, {{0, errc::unexpected_eof}}},
      {"short payload", {0, 5, 1, 2, 3}, {{0, errc::unexpected_eof}}},
  };
  for (const auto& c : cases) {
    auto p = connectedPair(io);
    net::write(p.peer, net::buffer(c.wire));
    p.peer.shutdown(tcp::socket::shutdown_send);
    Bytes buf(65535);
    for (auto [len, ec] : c.results) {
      auto got = io.run(p.ex(), readFrame(p.reader, buf));
      EXPECT_EQ(got.length, len) << c.name;
      EXPECT_EQ(got.ec, ec) << c.name << ": " << got.ec.message();
    }
    if (c.results.front().first == 258) {
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 258), Bytes(258, 9));
    }
  }
}

TEST_F(FrameTest, BufferedFramesNeedNoFurtherRead) {
  // The peer never sends anything: both frames must come from the bytes held at the start.
  Bytes held = frame(2, 5);
  held.push_back(0);
  held.push_back(0);
  auto p = connectedPair(io, held);
  Bytes buf(65535);
  auto a = io.run(p.ex(), readFrame(p.reader, buf), 1s);
  EXPECT_EQ(a.length, 2u);
  EXPECT_FALSE(a.ec);
  auto b = io.run(p.ex(), readFrame(p.reader, buf), 1s);
  EXPECT_EQ(b.length, 0u);
  EXPECT_FALSE(b.ec);
}

TEST_F(FrameTest, LengthBeyondBufferLeavesPayloadUnread) {
  auto p = connectedPair(io);
  Bytes wire = frame(11, 4);
  // The header alone already tells: the payload need not come first.
  net::write(p.peer, net::buffer(wire.data(), 2));
  Bytes buf(10);
  auto got = io.run(p.ex(), readFrame(p.reader, buf));
  EXPECT_EQ(got.ec, errTooBig);
  EXPECT_EQ(got.ec.message(), "datagram does not fit one frame (65535 bytes at most)");
  // The payload is still there for whoever reads on: here the reader itself, which sees it as
  // the start of a frame that never completes.
  net::write(p.peer, net::buffer(wire.data() + 2, 11));
  p.peer.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(io.run(p.ex(), p.reader.readWholeFrame()), errc::unexpected_eof);
  auto payload = p.reader.held();
  EXPECT_EQ(Bytes(payload.begin(), payload.end()), Bytes(11, 4));
}

TEST_F(FrameTest, DeadlineFiresWhileHalfAFrameHasArrived) {
  auto p = connectedPair(io);
  Bytes half = {0, 10, 1, 2, 3, 4, 5};
  net::write(p.peer, net::buffer(half));
  Bytes buf(65535);
  p.link->watch.setReadDeadline(StreamWatch::Clock::now() + 200ms);
  auto start = std::chrono::steady_clock::now();
  auto got = io.run(p.ex(), p.link->watch.guard(readFrame(p.reader, buf)), 5s);
  EXPECT_EQ(got.ec, errc::timeout);
  EXPECT_EQ(got.length, 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

// Only a pending operation's deadline counts: a write that finished long before its deadline
// passed ends nothing, and the watchdog never ends the guarded read by itself.
TEST_F(FrameTest, PassedDeadlineOfAFinishedWriteEndsNothing) {
  test::ManualClock::set(0s);
  auto p = connectedPair(io, {}, &test::ManualClock::now);
  Writer w(p.link->io, 50ms);
  ASSERT_FALSE(io.run(p.ex(), w.write(Bytes{1})));
  test::ManualClock::set(200ms);
  Bytes buf(65535);
  auto read = net::co_spawn(p.ex(), p.link->watch.guard(readFrame(p.reader, buf)), net::use_future);
  ASSERT_TRUE(test::eventually([&] { return pending(p); }));
  net::dispatch(p.ex(), [&] { p.link->watch.recheck(); });
  EXPECT_TRUE(pending(p));
  net::write(p.peer, net::buffer(frame(1, 6)));
  ASSERT_EQ(read.wait_for(5s * test::kSlowdown), std::future_status::ready);
  auto got = read.get();
  EXPECT_FALSE(got.ec) << got.ec.message();
  EXPECT_EQ(got.length, 1u);
  EXPECT_FALSE(p.link->watch.isClosed());
}

TEST_F(FrameTest, CloseFailsABlockedReadAtOnce) {
  auto p = connectedPair(io);
  Bytes buf(65535);
  auto f = net::co_spawn(p.ex(), readFrame(p.reader, buf), net::use_future);
  ASSERT_TRUE(test::eventually([&] { return pending(p); }));
  p.close();
  ASSERT_EQ(f.wait_for(2s * test::kSlowdown), std::future_status::ready);
  EXPECT_EQ(f.get().ec, errc::closed);
}

TEST_F(FrameTest, AnyByteStreamEndsCleanly) {
  std::mt19937 rng(42);
  auto p = connectedPair(io);
  p.peer.close();
  Bytes buf(65535);
  for (int i = 0; i < 3000; ++i) {
    Bytes junk(rng() % 64);
    for (auto& b : junk) b = uint8_t(rng() % 4 == 0 ? 0 : rng());
    p.link->buffer.clear();
    prepareReadBuffer(p.link->buffer, 16, std::string_view((const char*)junk.data(), junk.size()));
    std::span<uint8_t> target(buf.data(), rng() % 2 ? buf.size() : size_t(rng() % 40));
    for (int k = 0; k < 100; ++k) {
      auto got = io.run(p.ex(), readFrame(p.reader, target));
      if (got.ec) break;
      ASSERT_LE(got.length, target.size());
    }
  }
}

// The relay's read of a frame, bytes arriving one at a time at moments the test sets: the read
// deadline is the moment the frame's read began plus the limit, however its bytes are cut, and
// it ends the relay with a timeout once the clock passes it. Both storages of the reader.
template <class Storage>
void readDeadlineBelongsToTheFrame(test::AsioRunner& io) {
  using test::ManualClock;
  constexpr auto kLimit = 90s;
  struct Step {
    std::chrono::seconds at;
    Bytes bytes;
    std::chrono::seconds deadline;  // of the frame being read once the bytes are taken
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      // A hub that sends half a frame 60 s after the switch and then nothing.
      {"half a frame late", {{60s, {0, 5, 0x61, 0x62}, 90s}}},
      {"every byte apart",
       {{0s, {0}, 90s},
        {10s, {3}, 90s},
        {20s, {0x61}, 90s},
        {30s, {0x62}, 90s},
        {40s, {0x63}, 130s},  // whole: the next frame's read begins
        {50s, {0}, 130s},
        {60s, {0}, 150s}}},
      {"a whole frame and a half",
       {{30s, {0, 1, 7, 0, 2, 8}, 120s}, {100s, {9}, 190s}, {170s, {0}, 190s}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock::set(0s);
    tcp::acceptor acceptor(io.ioc(), {net::ip::address_v4::loopback(), 0});
    tcp::socket a(io.strand()), peer(io.ioc());
    a.connect(acceptor.local_endpoint());
    acceptor.accept(peer);
    auto link = std::make_shared<Link>(std::move(a), 4096, std::string_view(), &ManualClock::now);
    const auto& ex = link->watch.executor();
    FrameReader reader(link->io, Storage(link->buffer));
    test::RecordingSink sink;
    auto relay = net::co_spawn(ex, link->watch.guard(framesToDatagrams(reader, sink, kLimit)),
                               net::use_future);
    // Taken: the socket holds nothing unread, and the strand has finished the round that read it.
    auto taken = [&] {
      EXPECT_TRUE(test::eventually([&] {
        int unread = -1;
        ::ioctl(link->next.native_handle(), SIOCINQ, &unread);
        return unread == 0;
      }));
      return io.run(ex, [&]() -> net::awaitable<StreamWatch::Clock::time_point> {
        co_return link->watch.readDeadline();
      }());
    };
    EXPECT_EQ(taken(), ManualClock::start() + kLimit);
    for (const auto& step : c.steps) {
      ManualClock::set(step.at);
      net::write(peer, net::buffer(step.bytes));
      EXPECT_EQ(taken() - ManualClock::start(), StreamWatch::Clock::duration(step.deadline))
          << "after the bytes at " << step.at.count() << " s";
    }
    ManualClock::set(c.steps.back().deadline);
    net::dispatch(ex, [&] { link->watch.recheck(); });
    bool ended = relay.wait_for(5s * test::kSlowdown) == std::future_status::ready;
    if (!ended) net::dispatch(ex, [&] { link->watch.close(); });
    EXPECT_TRUE(ended) << "no timeout at the frame's deadline";
    EXPECT_EQ(relay.get(), ended ? errc::timeout : errc::closed);
  }
}

TEST_F(FrameTest, TheReadDeadlineBelongsToTheFrame) {
  readDeadlineBelongsToTheFrame<OwnedBytes>(io);
  readDeadlineBelongsToTheFrame<BorrowedBytes>(io);
}

// A stream whose frames keep coming inside the read limit never wakes its watchdog: a read that
// begins with the watchdog's moment less than half a limit away moves that moment to its own
// deadline. An idle tunnel then costs its keepalives and nothing more; the limit still holds
// once the frames stop.
TEST_F(FrameTest, FramesInsideTheLimitNeverWakeTheWatchdog) {
  using test::ManualClock;
  constexpr auto kLimit = 180s, kEvery = 25s;
  ManualClock::set(0s);
  auto p = connectedPair(io, {}, &ManualClock::now);
  std::atomic<int> frames{0};
  auto loop = [&]() -> net::awaitable<error_code> {
    for (;;) {
      if (auto ec = co_await p.reader.readWholeFrame(kLimit)) co_return ec;
      p.reader.consume(kHeaderSize);
      ++frames;
    }
  };
  auto relay = net::co_spawn(p.ex(), p.link->watch.guard(loop()), net::use_future);
  auto wakesAt = [&] {
    return net::co_spawn(
               p.ex(),
               [&]() -> net::awaitable<StreamWatch::Clock::time_point> {
                 co_return p.link->watch.wakesAt();
               },
               net::use_future)
        .get();
  };
  // Twenty minutes of keepalives: each read waits with the watchdog's moment at least half a
  // limit ahead, so the timer never comes due while frames arrive.
  const int kFrames = 48;
  for (int k = 0; k < kFrames; ++k) {
    ASSERT_TRUE(test::eventually([&] { return frames == k && pending(p); }));
    EXPECT_GE(wakesAt() - ManualClock::now(), kLimit / 2)
        << "with the read begun at " << k * kEvery.count() << " s";
    ManualClock::set(kEvery * (k + 1));
    net::write(p.peer, net::buffer(frame(0, 0)));
  }
  ASSERT_TRUE(test::eventually([&] { return frames == kFrames && pending(p); }));
  ManualClock::set(kEvery * kFrames + kLimit);
  net::dispatch(p.ex(), [&] { p.link->watch.recheck(); });
  bool ended = relay.wait_for(5s * test::kSlowdown) == std::future_status::ready;
  if (!ended) p.close();
  EXPECT_TRUE(ended) << "no timeout a limit after the last frame";
  EXPECT_EQ(relay.get(), ended ? errc::timeout : errc::closed);
}

// The watchdog is moved later only past a read's deadline. A write that waited (its client not
// reading) leaves the watchdog at its own, nearer deadline; the reads that follow leave it there
// instead of moving it back and forth with every write that waits, a timer's work per round
// for a tunnel whose downloads fill the socket.
TEST_F(FrameTest, AWriteThatWaitedKeepsTheWatchdogWhereItSetIt) {
  using test::ManualClock;
  constexpr auto kLimit = 180s, kWriteLimit = 15s;
  ManualClock::set(0s);
  auto p = connectedPair(io, {}, &ManualClock::now);
  p.link->next.set_option(tcp::socket::send_buffer_size(4096));
  p.peer.set_option(tcp::socket::receive_buffer_size(4096));
  Writer w(p.link->io, kWriteLimit);
  auto wakesAt = [&] {
    return net::co_spawn(
               p.ex(),
               [&]() -> net::awaitable<StreamWatch::Clock::time_point> {
                 co_return p.link->watch.wakesAt();
               },
               net::use_future)
        .get();
  };
  // One guard over both, as a tunnel's relay has: more than the socket and the peer's buffer
  // hold, so that the write waits for room, and then a read.
  Bytes big(65535, 7);
  std::atomic<bool> written{false};
  auto both = [&]() -> net::awaitable<error_code> {
    if (auto ec = co_await w.write(big)) co_return ec;
    written = true;
    co_return co_await p.reader.readWholeFrame(kLimit);
  };
  auto relay = net::co_spawn(p.ex(), p.link->watch.guard(both()), net::use_future);
  ASSERT_TRUE(test::eventually([&] { return pending(p); }));
  EXPECT_EQ(wakesAt(), ManualClock::start() + kWriteLimit);
  ManualClock::set(1s);
  Bytes sink(big.size() + 2);
  net::read(p.peer, net::buffer(sink));
  ASSERT_TRUE(test::eventually([&] { return written && pending(p); }));
  EXPECT_EQ(wakesAt(), ManualClock::start() + kWriteLimit);
  p.close();
  ASSERT_EQ(relay.wait_for(5s * test::kSlowdown), std::future_status::ready);
}

// A reader of borrowed blocks that finds its socket empty waits with its block given back: an
// idle tunnel holds none. The thread's shelf lends the block it was given back to the next
// borrower, so the test sees which block the waiting reader left there.
TEST(BorrowedReader, WaitsWithItsBlockGivenBack) {
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, {net::ip::address_v4::loopback(), 0});
  tcp::socket a(ioc), peer(ioc);
  a.connect(acceptor.local_endpoint());
  acceptor.accept(peer);
  auto link =
      std::make_shared<Link>(std::move(a), 4096, std::string_view(), &StreamWatch::Clock::now);
  FrameReader reader(link->io, BorrowedBytes(link->buffer));
  const void* lent = &*Borrowed<BorrowedBytes::Block>::take();  // and back on this thread's shelf

  auto read = net::co_spawn(ioc, link->watch.guard(reader.readWholeFrame()), net::use_future);
  ioc.poll();  // the read finds nothing and waits
  ASSERT_TRUE(link->watch.pending());
  {
    auto next = Borrowed<BorrowedBytes::Block>::take();
    EXPECT_EQ(&*next, lent) << "the waiting reader still holds its block";
  }

  const Bytes f = frame(3, 7);
  net::write(peer, net::buffer(f));
  ioc.run_for(5s * test::kSlowdown);  // ends with the read: nothing else is at work
  ASSERT_EQ(read.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(read.get(), error_code{});
  EXPECT_EQ(Bytes(reader.held().begin(), reader.held().end()), f);
}

// The relay over a stream in memory that cuts the same frames at every byte and at other sizes,
// through each storage and each kind of stream: the datagrams come out whole and in order, the
// keepalive frames are counted, and the stream's end is told apart from an end inside a frame.
template <bool SocketLike, class Storage>
void framesCutAnywhere() {
  std::string wire;
  std::vector<std::string> want;
  unsigned keepalives = 0;
  for (size_t n : {1, 0, 100, 2045, 2046, 2047, 0, 0, 1400, 65535, 3}) {
    Bytes f = frame(n, uint8_t(n));
    wire.append(f.begin(), f.end());
    if (n == 0)
      ++keepalives;
    else
      want.emplace_back(n, char(uint8_t(n)));
  }
  for (bool cutShort : {false, true}) {
    std::string_view in(wire);
    if (cutShort) in.remove_suffix(2);
    for (std::vector<size_t> pieces :
         {std::vector<size_t>{1}, {2, 3}, {7}, {2047}, {4096, 1}, {65537}, {}}) {
      SCOPED_TRACE(::testing::Message() << "cut short " << cutShort << ", first piece "
                                        << (pieces.empty() ? 0 : pieces[0]));
      net::io_context ioc;
      auto strand = net::make_strand(ioc);
      TunnelLink<test::MemoryStream<SocketLike>> link(
          test::MemoryStream<SocketLike>(strand, in, pieces));
      FrameReader reader(link.io, Storage(link.buffer));
      std::vector<std::string> got;
      test::RecordingSink sink{[&](std::string_view d) { got.emplace_back(d); }};
      error_code end;
      net::co_spawn(strand, framesToDatagrams(reader, sink, 0s),
                    [&](std::exception_ptr e, error_code ec) {
                      if (e) std::rethrow_exception(e);
                      end = ec;
                    });
      ioc.run();
      EXPECT_EQ(end, cutShort ? errc::unexpected_eof : errc::eof) << end.message();
      if (cutShort) {
        EXPECT_EQ(got, std::vector<std::string>(want.begin(), want.end() - 1));
      } else {
        EXPECT_EQ(got, want);
      }
      EXPECT_EQ(sink.keepalivesRead, keepalives);
    }
  }
}

TEST(FramesToDatagrams, FramesCutAnywhereComeOutWholeAndInOrder) {
  framesCutAnywhere<true, BorrowedBytes>();
  framesCutAnywhere<true, OwnedBytes>();
  framesCutAnywhere<false, OwnedBytes>();
}

// A batch of frames handed over as a gather list leaves the client's TLS session in full
// records (a record holds at most 16 KiB, or the session's limit for a slow uplink, never under
// 2 KiB), not in a record per frame or per few frames.
TEST(FrameWriterOverTls, AGatherListLeavesInFullRecords) {
  using Tls = TlsSession<tcp::socket>;
  struct Case {
    size_t payload;
    size_t frames;
    size_t limit = 0;  // the session's record limit; 0: as it starts
    size_t perRecord = 16384;
  };
  for (const Case c :
       {Case{100, 64}, Case{1400, 64}, Case{1400, 64, 5000, 5000}, Case{1400, 64, 600, 2048}}) {
    SCOPED_TRACE(testing::Message() << c.payload << " " << c.limit);
    test::AsioRunner io;
    auto strand = io.strand();
    net::ssl::context serverCtx(net::ssl::context::tls_server),
        clientCtx(net::ssl::context::tls_client);
    serverCtx.use_certificate_chain(net::buffer(test::testCerts().self.certPem));
    serverCtx.use_private_key(net::buffer(test::testCerts().self.keyPem), net::ssl::context::pem);
    tcp::acceptor acceptor(io.ioc(), {net::ip::address_v4::loopback(), 0});
    tcp::socket a(strand), b(io.ioc());
    a.connect(acceptor.local_endpoint());
    acceptor.accept(b);
    Tls client(std::move(a), clientCtx);
    if (c.limit > 0) client.setRecordLimit(c.limit);
    net::ssl::stream<tcp::socket> server(std::move(b), serverCtx);
    error_code serverEc;
    std::thread hello([&] { server.handshake(net::ssl::stream_base::server, serverEc); });
    error_code clientEc = io.run(strand, client.handshake());
    hello.join();
    ASSERT_FALSE(clientEc) << clientEc.message();
    ASSERT_FALSE(serverEc) << serverEc.message();

    StreamWatch watch(strand, [&] { client.next_layer().close(); });
    WatchedStream<Tls> stream(client, watch);
    frameWriter<WatchedStream<Tls>> writer(stream, 0s);
    std::vector<Bytes> frames;
    std::vector<net::const_buffer> list;
    for (size_t i = 0; i < c.frames; ++i) frames.push_back(frame(c.payload, uint8_t(i)));
    for (const auto& f : frames) list.push_back(net::buffer(f));
    ASSERT_FALSE(io.run(strand, writer.writeFrames(std::span<const net::const_buffer>(list))));

    // The records as they crossed the wire, read under the server's TLS layer.
    const size_t total = c.frames * frames[0].size();
    const size_t perRecord = c.perRecord;
    int fd = server.next_layer().native_handle();
    Bytes wire;
    size_t records = 0, at = 0;
    for (pollfd p{fd, POLLIN, 0}; poll(&p, 1, 300) == 1;) {
      uint8_t chunk[65536];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      wire.insert(wire.end(), chunk, chunk + n);
      for (; at + 5 <= wire.size(); ++records) {
        ASSERT_EQ(wire[at], 0x17) << "application data only";
        at += 5 + (size_t(wire[at + 3]) << 8 | wire[at + 4]);
      }
    }
    EXPECT_EQ(at, wire.size());
    EXPECT_EQ(records, (total + perRecord - 1) / perRecord);
    io.stop();
  }
}

}  // namespace
}  // namespace vell
