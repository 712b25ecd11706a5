#pragma once
// Runs a function on a strand when a context ends, for as long as the guard stands: how a
// dial or a handshake is cut short by the stop or by its time limit.
#include "net/stop.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <functional>
#include <memory>

namespace vell {

class OnDone {
 public:
  // fn runs on strand, never after the guard is gone; the guard must be destroyed on strand.
  OnDone(const Context& ctx, const net::strand<net::any_io_executor>& strand,
         std::function<void()> fn)
      : state_(std::make_shared<State>(State{std::move(fn), true})) {
    sub_ = ctx.doneSignal().subscribe([s = state_, strand] {
      net::post(strand, [s] {
        if (s->armed) s->fn();
      });
    });
  }
  ~OnDone() { state_->armed = false; }
  OnDone(const OnDone&) = delete;
  OnDone& operator=(const OnDone&) = delete;

 private:
  struct State {
    std::function<void()> fn;
    bool armed;
  };
  std::shared_ptr<State> state_;
  DoneSignal::Subscription sub_;
};

}  // namespace vell
