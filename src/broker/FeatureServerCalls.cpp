#include "broker/FeatureServerCalls.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace px {

namespace net = boost::asio;

// A call in a queue: it sleeps on its own loop's timer until its wait is over, or until a
// call that ends hands it its slot and wakes it (on its loop: a timer is not thread-safe).
struct FeatureServerCalls::Waiter {
  explicit Waiter(const net::any_io_executor& executor) : timer(executor) {}
  net::steady_timer timer;
  bool granted = false;  // guarded by the object's mutex
};

namespace {

// Entries kept at most while nobody calls their endpoint.
constexpr std::size_t kIdleEndpoints = 256;

}  // namespace

// A slot as its holders share it: released when the last copy goes. The key is its entry's,
// which stays while a slot of it is held.
struct FeatureServerCalls::Held {
  Held(FeatureServerCalls& c, const std::string& k) : calls(c), key(k) {}
  ~Held() { calls.Release(key); }
  FeatureServerCalls& calls;
  const std::string& key;
};

std::shared_ptr<void> FeatureServerCalls::Slot(Endpoints::value_type& endpoint) {
  return std::make_shared<Held>(*this, endpoint.first);
}

FeatureServerCalls::Endpoints::value_type& FeatureServerCalls::EndpointOf(const std::string& key) {
  if (const auto it = endpoints_.find(key); it != endpoints_.end()) return *it;
  if (endpoints_.size() >= kIdleEndpoints) {
    std::erase_if(endpoints_,
                  [](const auto& e) { return e.second.running <= 0 && e.second.waiting.empty(); });
  }
  return *endpoints_.try_emplace(key).first;
}

Awaitable<std::shared_ptr<void>> FeatureServerCalls::Take(const std::string& key,
                                                          const Bounds& bounds, Refusal* why) {
  *why = Refusal::kNone;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    Endpoints::value_type& entry = EndpointOf(key);
    Endpoint& endpoint = entry.second;
    if (bounds.max_running < 1 || endpoint.running < bounds.max_running) {
      ++endpoint.running;
      co_return Slot(entry);
    }
    if (endpoint.waiting.size() >= bounds.max_waiting || bounds.max_wait.count() <= 0) {
      *why = Refusal::kQueueFull;
      co_return nullptr;
    }
    waiter = std::make_shared<Waiter>(co_await net::this_coro::executor);
    waiter->timer.expires_after(bounds.max_wait);
    endpoint.waiting.push_back(waiter);
  }
  // Dropped while it waits (its listener stops and destroys the call), the call must not
  // stay in the queue, nor keep a slot handed to it.
  struct Queued {
    FeatureServerCalls& calls;
    const std::string& key;
    std::shared_ptr<Waiter> waiter;
    ~Queued() {
      if (waiter && calls.Leave(key, waiter)) calls.Release(key);
    }
  } queued{*this, key, waiter};

  boost::system::error_code ec;
  co_await waiter->timer.async_wait(net::redirect_error(net::use_awaitable, ec));
  const bool stopping =
      (co_await net::this_coro::cancellation_state).cancelled() != net::cancellation_type::none;
  queued.waiter.reset();
  const bool has_slot = Leave(key, waiter);
  if (stopping) {
    if (has_slot) Release(key);
    throw LoopWorkStopped();
  }
  if (!has_slot) {
    *why = Refusal::kWaitOver;
    co_return nullptr;
  }
  // The slot handed over keeps the entry: its running count stayed as it was.
  std::lock_guard lock(mutex_);
  co_return Slot(*endpoints_.find(key));
}

bool FeatureServerCalls::Leave(const std::string& key, const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  if (waiter->granted) return true;
  const auto it = endpoints_.find(key);
  if (it != endpoints_.end()) std::erase(it->second.waiting, waiter);
  return false;
}

void FeatureServerCalls::Release(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto it = endpoints_.find(key);
  if (it == endpoints_.end()) return;
  Endpoint& endpoint = it->second;
  if (endpoint.waiting.empty()) {
    --endpoint.running;
    return;
  }
  // The slot passes on: running stays as it is.
  std::shared_ptr<Waiter> next = std::move(endpoint.waiting.front());
  endpoint.waiting.pop_front();
  next->granted = true;
  // Posted under the lock: a call dropped by its stopping loop leaves through Leave(), which
  // takes the lock too, so the loop is still there to take the post.
  net::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
}

int FeatureServerCalls::Running(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = endpoints_.find(key);
  return it == endpoints_.end() ? 0 : it->second.running;
}

std::size_t FeatureServerCalls::Waiting(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = endpoints_.find(key);
  return it == endpoints_.end() ? 0 : it->second.waiting.size();
}

}  // namespace px
