// The calls running at once against each feature server endpoint, and the calls waiting for
// one of them to end. A hung feature server holds each call until the receive time-out;
// bounding its calls keeps the rest of the broker free for the others. On an event loop a
// waiting call costs no thread, so a call over the bound waits its turn, as a proxy queues
// for a bounded upstream, and is refused only when the queue is full or its wait is over.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "util/LoopWork.h"

namespace px {

class FeatureServerCalls {
 public:
  struct Bounds {
    int max_running = 64;                  // below 1: no bound (and no queue)
    std::size_t max_waiting = 1024;        // calls queued at most per endpoint
    std::chrono::milliseconds max_wait{};  // how long a queued call waits at most
  };
  enum class Refusal { kNone, kQueueFull, kWaitOver };

  FeatureServerCalls() = default;
  FeatureServerCalls(const FeatureServerCalls&) = delete;
  FeatureServerCalls& operator=(const FeatureServerCalls&) = delete;

  // A slot for one more call to key, held until the last copy of it goes; over the bound,
  // the caller waits in key's queue, first come first served. Null when refused (why says
  // why). LoopWorkStopped when the caller's listener stops while it waits. The object must
  // outlive its slots and its waiting calls.
  Awaitable<std::shared_ptr<void>> Take(const std::string& key, const Bounds& bounds, Refusal* why);

  int Running(const std::string& key) const;
  std::size_t Waiting(const std::string& key) const;

  struct Waiter;
  struct Held;

 private:
  struct Endpoint {
    int running = 0;
    std::deque<std::shared_ptr<Waiter>> waiting;
  };
  using Endpoints = std::unordered_map<std::string, Endpoint>;

  // The slot of a call counted in endpoint's running (under the mutex).
  std::shared_ptr<void> Slot(Endpoints::value_type& endpoint);
  // A slot ends: handed to the first waiting call, or counted off.
  void Release(const std::string& key);
  // key's entry, made when missing; entries nobody uses are dropped first when there are many
  // (under the mutex). A steady load keeps its entries, so that a call costs no allocation.
  Endpoints::value_type& EndpointOf(const std::string& key);
  // A waiting call leaves the queue without its slot (its wait is over, or it was dropped).
  // True when it had been handed a slot meanwhile: the caller then holds it.
  bool Leave(const std::string& key, const std::shared_ptr<Waiter>& waiter);

  mutable std::mutex mutex_;  // guards endpoints_ and every Waiter's granted
  Endpoints endpoints_;
};

}  // namespace px
