#pragma once

// The pool for blocking work: threads are started as work arrives, one more whenever every
// started thread is busy, up to a cap; jobs beyond it wait in order for a free thread. A started
// thread stays for the pool's life, idle until the next job.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kestro::runtime {

class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  explicit BlockingPool(unsigned max_threads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Stops and joins.
  ~BlockingPool();

  // Runs `job` on a pool thread. An exception that escapes it is reported like one escaping a
  // task. After stop() the job is dropped.
  void post(Job job);
  // Takes no more jobs and drops those still waiting; jobs already running finish.
  void stop();
  // Waits for the started threads to end (after stop()).
  void join();

  // Threads started so far.
  std::size_t threads() const;
  // Threads waiting for a job now.
  std::size_t idle_threads() const;

 private:
  void work();

  const unsigned max_threads_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopped_ = false;
};

}  // namespace kestro::runtime
