#include "warp_pool.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace emu_cuda {
namespace {

// One launch's warps: what they run and how many have not returned yet.
struct Batch {
  const std::function<void(unsigned)>* run = nullptr;
  unsigned left = 0;
  std::condition_variable done;
};

// A warp thread. Its hand-off fields are written and read under the pool's
// mutex; its condition variable wakes it alone, so a launch wakes exactly the
// threads it hands warps to.
struct Worker {
  std::condition_variable handed;
  Batch* batch = nullptr;
  unsigned index = 0;
};

struct Pool {
  std::mutex mu;
  std::vector<Worker*> parked;  // the most recently parked last: its stack is still warm
  size_t started = 0;
};

Pool& pool() {
  // Never destroyed: parked threads wait on its members until the process ends.
  static Pool* p = new Pool;
  return *p;
}

void work(Worker* w) {
  Pool& p = pool();
  std::unique_lock lock(p.mu);
  for (;;) {
    // A parked thread has nothing to do until a launch hands it a warp; it
    // wakes for that alone. Nobody waits on a parked thread, so a launch that
    // never comes holds nothing up (at exit the thread goes with the process).
    w->handed.wait(lock, [w] { return w->batch != nullptr; });
    Batch* b = w->batch;
    const unsigned index = w->index;
    lock.unlock();
    (*b->run)(index);
    lock.lock();
    w->batch = nullptr;
    // Parked before the launch hears of the return: a launch that follows at
    // once finds this thread free instead of starting another.
    p.parked.push_back(w);
    if (--b->left == 0) b->done.notify_all();
  }
}

}  // namespace

void run_on_warp_threads(unsigned count, const std::function<void(unsigned)>& run) {
  if (count == 0) return;
  Pool& p = pool();
  Batch batch;
  batch.run = &run;
  batch.left = count;
  std::vector<Worker*> reused;
  std::vector<Worker*> fresh;
  std::unique_lock lock(p.mu);
  for (unsigned i = 0; i < count; ++i) {
    Worker* w = nullptr;
    if (!p.parked.empty()) {
      w = p.parked.back();
      p.parked.pop_back();
      reused.push_back(w);
    } else {
      w = new Worker;  // kept for the life of the process, as its thread is
      ++p.started;
      fresh.push_back(w);
    }
    w->batch = &batch;
    w->index = i;
  }
  lock.unlock();
  for (Worker* w : reused) w->handed.notify_one();
  for (Worker* w : fresh) std::thread(work, w).detach();
  lock.lock();
  // As long as the grid's warps run, as joining their threads did: they end
  // when the program stops them. Only the stream's own thread waits here; the
  // service never synchronizes with a grid parked by an assert.
  batch.done.wait(lock, [&] { return batch.left == 0; });
}

size_t warp_threads_started() {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  return p.started;
}

}  // namespace emu_cuda
