#include "hwp/uhwpfile_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace korvix {

namespace {
constexpr int kMaxThreads = 64;
}  // namespace

int UsableCores() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

struct TPoolTasks::TGroup {
  std::function<void(int)> task;
  int count = 0;
  int next = 0;     // the index the next free thread takes
  int running = 0;  // tasks started and not ended
  std::condition_variable ended;
};

// The threads' common state. Each thread holds it as long as it lives, and
// the threads are never stopped: a load may still be running on some other
// thread while the process exits, and must not find its threads gone.
struct TPoolTasks::TShared {
  // A thread waiting for work.
  struct TIdle {
    std::condition_variable wake;
    bool woken = false;
  };

  std::mutex mutex;
  std::deque<TGroup*> queue;  // groups with tasks not yet started, oldest first
  // Idle threads, the one idle for the shortest time last. New work wakes
  // the threads that worked last: their memory (the allocator keeps an arena
  // per thread) is reused, where waking any thread would spread load after
  // load over fresh arenas and hold far more memory than one load needs.
  std::vector<TIdle*> idle;
  int threads = 0;

  // Starts threads until there are `wanted` (at most kMaxThreads); under
  // mutex. Fewer are fine when the system refuses more, none are not.
  static void Grow(const std::shared_ptr<TShared>& self, int wanted) {
    wanted = std::min(wanted, kMaxThreads);
    try {
      for (; self->threads < wanted; ++self->threads) std::thread([self] { self->Serve(); }).detach();
    } catch (const std::system_error&) {
      if (self->threads == 0) throw;
    }
  }

  // Wakes up to `count` idle threads; under mutex.
  void Wake(int count) {
    for (; count > 0 && !idle.empty(); --count) {
      TIdle* thread = idle.back();
      idle.pop_back();
      thread->woken = true;
      thread->wake.notify_one();
    }
  }

  void Serve() {
    TIdle self;
    std::unique_lock lock(mutex);
    for (;;) {
      while (!queue.empty()) {
        TGroup* group = queue.front();
        const int index = group->next++;
        if (group->next == group->count) queue.pop_front();
        ++group->running;
        lock.unlock();
        group->task(index);
        lock.lock();
        // Told under the lock: the owner may end the group once it is released.
        if (--group->running == 0) group->ended.notify_all();
      }
      idle.push_back(&self);
      self.wake.wait(lock, [&] { return self.woken; });
      self.woken = false;
    }
  }
};

namespace {

// The threads of this process. A child created by fork has none of its
// parent's threads: it starts afresh with threads of its own, and the
// parent's state is kept untouched (a thread that no longer exists may have
// held its lock at the fork).
struct TRegistry {
  std::mutex lock;
  std::shared_ptr<TPoolTasks::TShared> current;
  std::vector<std::shared_ptr<TPoolTasks::TShared>> forsaken;

  TRegistry() {
    pthread_atfork([] { Get().lock.lock(); }, [] { Get().lock.unlock(); },
                   [] {
                     TRegistry& registry = Get();
                     registry.lock.unlock();
                     if (registry.current) registry.forsaken.push_back(std::move(registry.current));
                   });
  }
  static TRegistry& Get() {
    static TRegistry registry;
    return registry;
  }
};

std::shared_ptr<TPoolTasks::TShared> SharedThreads() {
  TRegistry& registry = TRegistry::Get();
  std::lock_guard lock(registry.lock);
  if (!registry.current) registry.current = std::make_shared<TPoolTasks::TShared>();
  return registry.current;
}

}  // namespace

TPoolTasks::TPoolTasks(int count, std::function<void(int)> task)
    : shared_(SharedThreads()), group_(std::make_unique<TGroup>()) {
  if (count <= 0) return;
  group_->task = std::move(task);
  group_->count = count;
  {
    std::lock_guard lock(shared_->mutex);
    TShared::Grow(shared_, std::max(count, shared_->threads > 0 ? 0 : UsableCores()));
    shared_->queue.push_back(group_.get());
    shared_->Wake(count);
  }
}

TPoolTasks::~TPoolTasks() { Finish(); }

void TPoolTasks::Finish() {
  std::unique_lock lock(shared_->mutex);
  if (group_->next < group_->count) {
    auto& queue = shared_->queue;
    queue.erase(std::remove(queue.begin(), queue.end(), group_.get()), queue.end());
    group_->count = group_->next;
  }
  group_->ended.wait(lock, [&] { return group_->running == 0; });
}

}  // namespace korvix
