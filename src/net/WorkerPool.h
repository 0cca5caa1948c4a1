// Threads for blocking work (request handlers), started as work arrives up to a maximum.
// Work beyond what the threads can take waits in a queue and holds no thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace px {

class WorkerPool {
 public:
  // A task is called once: with true on a worker thread, or with false (on the thread that
  // stops the pool, or at once when it is stopped already) when it will never run.
  using Task = std::function<void(bool run)>;

  explicit WorkerPool(int max_threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(Task task);
  // Hands every queued task back with false; tasks already running go on.
  void DropQueued();
  // DropQueued, then waits for the running tasks and joins the threads. Idempotent.
  void Stop();

 private:
  void Work();

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace px
