#include "net/io_pool.hpp"

#include <boost/asio/ip/udp.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <exception>
#include <system_error>

namespace vell {

namespace net = boost::asio;

namespace {

// The line for a fault that escaped a handler, where no connection can be named for it.
constexpr std::string_view kThreadFault = "I/O thread: internal fault: %s";

}  // namespace

// One I/O thread: a POSIX thread rather than std::thread, which cannot set a stack size.
struct IoPool::Thread {
  net::io_context& context;
  const LogFunc& faultLog;
  pthread_t id{};

  static void* main(void* self) {
    static_cast<Thread*>(self)->run();
    return nullptr;
  }

  void run() {
    for (;;) {
      try {
        context.run();
        return;
      } catch (const std::exception& e) {
        report(e.what());
      } catch (...) {
        report("unknown exception");
      }
    }
  }

  // Out of memory, the line itself may not be made; the thread runs on all the same.
  void report(const char* what) noexcept {
    try {
      if (faultLog) faultLog(sprintf(kThreadFault, what));
    } catch (...) {
    }
  }
};

IoPool::IoPool(unsigned threads, LogFunc faultLog) : faultLog_(std::move(faultLog)) {
  grow(std::max(1u, threads));
}

void IoPool::grow(unsigned threads, size_t stackBytes) {
  // Each context holds three descriptors; under a tight limit leave the rest to connections.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    threads = std::min<rlim_t>(threads, lim.rlim_cur > 64 ? (lim.rlim_cur - 32) / 32 : 1);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackBytes);
  struct Attr {
    pthread_attr_t& a;
    ~Attr() { pthread_attr_destroy(&a); }
  } ownAttr{attr};
  while (contexts_.size() < threads) {
    try {
      // Room first, so that nothing can fail once a thread runs its context.
      contexts_.reserve(contexts_.size() + 1);
      guards_.reserve(guards_.size() + 1);
      threads_.reserve(threads_.size() + 1);
      // A concurrency hint of 1 lets each context skip the locking a shared one needs.
      auto ctx = std::make_unique<net::io_context>(1);
      // The reactor (an epoll and an eventfd) is made with the first socket object; make it
      // now, so a shortage shows here and not when a connection arrives.
      { net::ip::udp::socket probe(*ctx); }
      Guard guard(ctx->get_executor());
      auto thread = std::make_unique<Thread>(Thread{*ctx, faultLog_});
      if (int err = pthread_create(&thread->id, &attr, &Thread::main, thread.get()))
        throw std::system_error(err, std::system_category());
      contexts_.push_back(std::move(ctx));
      guards_.push_back(std::move(guard));
      threads_.push_back(std::move(thread));
    } catch (const std::exception&) {
      // Each context needs descriptors, a thread and memory of its own; short of any, the
      // process runs on the contexts it could make rather than not at all.
      if (contexts_.empty()) throw;
      break;
    }
  }
}

IoPool::~IoPool() {
  for (auto& g : guards_) g.reset();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) pthread_join(t->id, nullptr);
}

net::any_io_executor IoPool::next() {
  return contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]
      ->get_executor();
}

}  // namespace vell
