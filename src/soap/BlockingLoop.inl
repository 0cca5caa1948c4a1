// BlockingLoop::Run, a template: the awaitable is spawned on the private loop, which runs
// until it is done (not until the loop is idle: the timer of its kept connections stays).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace px {

template <class T>
T BlockingLoop::Run(Awaitable<T> work) {
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    bool done = false;
    boost::asio::co_spawn(io_, std::move(work), [&](std::exception_ptr e) {
      failure = std::move(e);
      done = true;
    });
    io_.restart();
    while (!done) io_.run_one();
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> result;
    bool done = false;
    boost::asio::co_spawn(io_, std::move(work), [&](std::exception_ptr e, T value) {
      if (e) {
        failure = std::move(e);
      } else {
        result.emplace(std::move(value));
      }
      done = true;
    });
    io_.restart();
    while (!done) io_.run_one();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

}  // namespace px
