// The threads that read sections, shared by every load of the process: a
// load hands its tasks to them instead of starting threads of its own, so
// that many documents loaded at once (threads of a caller, korvix-text -j N)
// share the cores instead of each starting as many threads as there are
// cores, and no load pays for starting threads.
#pragma once

#include <functional>
#include <memory>

namespace korvix {

// The cores this process may run on (its affinity mask).
int UsableCores();

// Tasks of one load on the shared threads: task(0) ... task(count - 1), each
// on a thread of its own once one is free, in order of index. The threads
// come into being with the first load that needs them, as many as the cores
// the process may use (more when a load asks for more tasks, up to 64), and
// last as long as the process.
//
// A task must not wait for a task of the same group with a higher index
// (that one may not have started); waiting for a lower one, or for the
// thread that owns the group, is safe: tasks start in index order.
class TPoolTasks {
 public:
  TPoolTasks(int count, std::function<void(int)> task);
  // Finish().
  ~TPoolTasks();
  TPoolTasks(const TPoolTasks&) = delete;
  TPoolTasks& operator=(const TPoolTasks&) = delete;

  // Drops the tasks not yet started and waits for the running ones to end.
  void Finish();

  struct TGroup;
  struct TShared;

 private:
  std::shared_ptr<TShared> shared_;
  std::unique_ptr<TGroup> group_;
};

}  // namespace korvix
