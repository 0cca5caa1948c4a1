// Work done on a listener's event loop. A handler that runs on a loop must never block it:
// what blocks (registry writes, blocking clients, ODBC) goes to the listener's worker pool
// through an Offload, and the handler resumes on its own loop once that work is done.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <stdexcept>
#include <utility>

namespace px {

template <class T>
using Awaitable = boost::asio::awaitable<T>;

// Runs work on a worker thread and resumes the caller on its loop: true once the work ran,
// false when it never will (the listener stops and dropped it).
using Offload = std::function<Awaitable<bool>(std::function<void()>)>;

// Work on a loop ended because its listener stops: dropped before it ran, or cancelled while
// it waited. Not a failure of whatever it was waiting on.
class LoopWorkStopped : public std::runtime_error {
 public:
  LoopWorkStopped() : std::runtime_error("The service is stopping") {}
};

// Runs work through offload and hands its exception, if any, back to the caller on the loop;
// LoopWorkStopped when the work was dropped.
inline Awaitable<void> OffloadOrThrow(const Offload& offload, std::function<void()> work) {
  std::exception_ptr failure;
  std::function<void()> guarded = [&failure, &work] {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
  };
  const bool ran = co_await offload(std::move(guarded));
  if (!ran) throw LoopWorkStopped();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace px
