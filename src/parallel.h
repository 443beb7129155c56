// Work on rows split among threads: the only place the program starts threads.
#pragma once

#include <atomic>
#include <functional>

// The threads a run uses: requested when it is 1 or more (at most 64), else
// usable, the CPUs the process may run on.
int worker_count(int requested, int usable);

// Hands [0, rows) out in blocks of `block` rows to `workers` threads, the
// calling thread among them, and returns when every block is done. A block
// goes to whichever thread is free next; work(k0, k1, worker) must touch
// only what belongs to its rows and to its worker index (0..workers-1).
// Threads that cannot be started leave their share to the others.
void run_row_blocks(int workers, int rows, int block,
                    const std::function<void(int k0, int k1, int worker)>& work);

// run_row_blocks while the calling thread first runs beside() (the file's
// reads or writes of a neighbouring round) and then takes blocks as well.
// beside() returns before this does.
void run_row_blocks_beside(int workers, int rows, int block,
                           const std::function<void(int k0, int k1, int worker)>& work,
                           const std::function<void()>& beside);

// Where the threads of a team meet between the steps of their common work.
struct TeamBarrier {
    std::atomic<int> arrived{0};     // threads at the barrier in this round
    std::atomic<int> generation{0};  // rounds completed
    int size = 1;                    // threads of the team
};

// Returns once every thread of the team has called it in this round; what
// each wrote before it is then visible to all. Waits by spinning a moment,
// then sleeping.
void team_wait(TeamBarrier& barrier);

// Runs body(worker, workers) on up to `workers` threads at once, the calling
// thread as worker 0, and returns when every body has returned; workers is
// the count that could be started. The bodies share one barrier, to meet
// between steps; body must not throw.
void run_team(int workers, const std::function<void(int worker, int workers, TeamBarrier& barrier)>& body);
