// The process's worker threads: one pool, started on first use, asleep
// between calls, stopped only on request.
//
// A parallel region (a PoolJob) is posted with the number of helpers it
// wants; sleeping workers wake, up to that many join it, each runs the
// job's help() until the job needs no more help, and then lingers a little
// (runs come in series) before it sleeps again. The thread that posted the
// job takes part in it itself; retire_job closes the job to new helpers and
// returns once every helper has left it, so that the job's memory may go.
// A job that lives on the heap may instead be detached (detach_job): closed
// to new helpers at once, and released by whichever of the poster and its
// helpers is the last to be done with it, so that the poster never waits
// for a helper that has yet to get a core.
//
// Workers run plain computations on memory they are handed: no host call,
// no console line, no counted allocation, no generator. A worker never
// posts a job of its own (on_pool_worker() tells the callers that must
// check); the code that runs on workers (robust/sample_loop.h) does its
// nested work inline instead.
//
// Lifetime. The pool is made on first use and lives for the process; its
// workers are started as jobs ask for them (at most 4 * kMaxThreads) and
// never exit but through stop_worker_pool. A child made by fork has none
// of its parent's workers (and perhaps a mutex locked for ever): it makes a
// pool of its own on first use and leaves the inherited one alone. There is
// no fork handler, because the code of a plug-in may be unloaded while the
// host process lives on.
#pragma once

#include <atomic>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kestrel {

// One pause of a spinning thread (some tens of cycles).
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// A parallel region that pool workers may join.
class PoolJob {
 public:
  // detachable: the job will be ended with detach_job, not retire_job.
  explicit PoolJob(bool detachable = false) : detachable_(detachable) {}
  virtual ~PoolJob() = default;
  // Runs on an admitted worker until the region needs no more help;
  // `worker` is 1 for the first helper admitted, 2 for the second, ...
  // (0 is left to the thread that posted the job).
  virtual void help(int worker) = 0;
  // A detachable job's end: called once, by the last of its poster and its
  // helpers to be done with it, on that thread. The job may free itself.
  virtual void release() {}

 private:
  friend class Pool;
  const bool detachable_;
  int wanted_ = 0;              // helpers still to admit (under the pool's mutex)
  int joined_ = 0;              // helpers admitted so far (under the pool's mutex)
  std::atomic<int> inside_{0};  // the poster (until retire or detach) and the helpers inside help()
};

// post_job: admits up to `helpers` workers to `job`, starting workers as
// needed (where the system refuses a thread, the job runs with the helpers
// it gets, perhaps none). The job must stay alive until retire_job(job).
void post_job(PoolJob* job, int helpers);

// retire_job: no worker joins `job` after this; returns once every helper
// has left help().
void retire_job(PoolJob* job);

// detach_job: no worker joins `job` (a detachable one) after this; returns
// at once. job->release() follows when the last helper has left help(), or
// here when none is inside.
void detach_job(PoolJob* job);

// idle_cpus: the CPUs of the process's affinity mask that no runnable
// thread but the caller's holds right now (from the system's count of
// runnable threads, /proc/loadavg on Linux), at least 0; -1 where the
// system does not say. A snapshot that is stale a moment later: for
// deciding how many helpers a job can hope to get, never for an answer.
int idle_cpus();

// on_pool_worker: true on the pool's workers.
bool on_pool_worker();

// start_worker_pool: starts the workers that runs with `threads` threads
// use, which the first such run would otherwise start: for a caller that
// wants to pay that once, up front (a test that measures the heap).
void start_worker_pool(int threads);

// stop_worker_pool: joins every worker of the pool and frees it (a new one
// starts on the next run that needs it). For hosts that unload the code the
// workers run (a MEX file cleared from memory); must not be called while a
// run is going on in any thread.
void stop_worker_pool();

}  // namespace kestrel
