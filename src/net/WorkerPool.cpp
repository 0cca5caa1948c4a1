/*
 * Runs posted tasks on threads added one by one while the queue outgrows the idle workers. One
 * mutex guards the queue, thread list, idle count and stop flag; tasks are called outside it, so a
 * task may itself post.
 */
#include "net/WorkerPool.h"

namespace px {

WorkerPool::WorkerPool(int max_threads)
    : max_threads_(max_threads < 1 ? 1 : static_cast<std::size_t>(max_threads)) {}

WorkerPool::~WorkerPool() {
  Stop();
}

void WorkerPool::Post(Task task) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!stopping_) {
      queue_.push_back(std::move(task));
      // idle_ still counts a worker that was notified but has not woken, hence the comparison with
      // the whole queue: 1 idle and 2 queued adds a thread.
      if (idle_ >= queue_.size() || threads_.size() >= max_threads_) {
        wake_.notify_one();
      } else {
        threads_.emplace_back([this] { Work(); });
      }
      return;
    }
  }
  task(false);
}

void WorkerPool::DropQueued() {
  std::deque<Task> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(queue_);
  }
  for (auto& task : dropped) task(false);
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  DropQueued();
  for (auto& t : threads) t.join();
}

void WorkerPool::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task(true);
    // Destroys what the task captured while the mutex is free.
    task = nullptr;
    lock.lock();
  }
}

}  // namespace px
