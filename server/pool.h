// The extraction workers: a fixed number of threads started with the server
// and a queue of jobs. Connections never get threads of their own; a request
// whose body has arrived becomes a job here, and the queue can hold no more
// than the requests the server lets in at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace korvix::server {

class TWorkerPool {
 public:
  explicit TWorkerPool(int threads);
  // Runs the jobs still queued, then joins the threads.
  ~TWorkerPool();
  TWorkerPool(const TWorkerPool&) = delete;
  TWorkerPool& operator=(const TWorkerPool&) = delete;

  void Submit(std::function<void()> job);
  // Jobs waiting for a thread.
  size_t Waiting() const;
  // Jobs running now.
  size_t Running() const;
  int Threads() const { return static_cast<int>(threads_.size()); }

 private:
  void Serve();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace korvix::server
