/*
 * Runs blocking jobs from one queue on threads started on demand. post() queues a job, then starts
 * a thread or wakes an idle one; each thread loops in work(), taking jobs from the front. One
 * mutex guards the queue, the idle count and the stop flag, but jobs run without it. stop() has to
 * come before join(), or the loops would not end.
 */
#include "core/runtime/blocking_pool.hpp"

#include <algorithm>
#include <exception>

#include "core/runtime/runtime.hpp"

namespace kestro::runtime {

BlockingPool::BlockingPool(unsigned max_threads) : max_threads_(std::max(1u, max_threads)) {}

BlockingPool::~BlockingPool() {
  stop();
  join();
}

void BlockingPool::post(Job job) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  // A thread already notified but not yet awake still counts as idle, hence the comparison with
  // the queue length: one idle thread and two queued jobs (1 < 2) start another.
  jobs_.push_back(std::move(job));
  // A thread is started only when the idle ones cannot take every waiting job.
  if (idle_ < jobs_.size() && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { work(); });
  } else {
    wake_.notify_one();
  }
}

void BlockingPool::stop() {
  // Declared outside the locked block so that the dropped jobs are destroyed after the mutex is
  // released.
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(jobs_);
  }
  wake_.notify_all();
}

void BlockingPool::join() {
  std::vector<std::thread> threads;
  {
    // A thread needs this mutex to leave work(), so joining while holding it would deadlock.
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

std::size_t BlockingPool::idle_threads() const {
  std::lock_guard lock(mu_);
  return idle_;
}

void BlockingPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [&] { return stopped_ || !jobs_.empty(); });
    --idle_;
    // Checked before the queue is touched, because stop() has emptied it and front() needs an
    // element.
    if (stopped_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      Runtime::report_escaped("blocking job", std::current_exception());
    }
    job = nullptr;  // what the job holds goes before the thread waits again
    lock.lock();
  }
}

}  // namespace kestro::runtime
