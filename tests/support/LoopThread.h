// An event loop on a thread of its own, for tests that start calls on a loop and wait on
// them from the test's thread.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

namespace px::test {

// An event loop on a thread of its own that runs until the object goes, as a listener's loop
// does: calls started on it may overlap, and its timer closes idle connections between calls
// whether or not the test waits on it.
class LoopThread {
 public:
  LoopThread() : thread_([this] { io_.run(); }) {}
  ~LoopThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // Starts make() on the loop (make must hold what the call needs by value); its result or
  // exception comes through the future.
  template <class F>
  auto Start(F make) -> std::future<typename decltype(make())::value_type> {
    return boost::asio::co_spawn(io_, std::move(make), boost::asio::use_future);
  }
  // As Start, with a cancellation slot the call's waits are bound to.
  template <class F>
  auto Start(F make, boost::asio::cancellation_slot slot)
      -> std::future<typename decltype(make())::value_type> {
    return boost::asio::co_spawn(
        io_, std::move(make), boost::asio::bind_cancellation_slot(slot, boost::asio::use_future));
  }
  boost::asio::io_context& Context() { return io_; }

 private:
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::thread thread_;  // last: starts once the loop exists
};

}  // namespace px::test
