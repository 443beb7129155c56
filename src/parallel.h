// Work on rows split among threads: the only place the program starts threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

constexpr int max_workers = 64;  // the most threads a run uses

// Called on the calling thread between blocks of work: it may throw to stop
// the work (a caller's interrupt), and the exception then leaves the call
// that was running once every thread is done.
using Poll = std::function<void()>;

// The threads a run uses: requested when it is 1 or more (at most
// max_workers), else usable, the CPUs the process may run on.
int worker_count(int requested, int usable);

// Hands [0, rows) out in blocks of `block` rows to `workers` threads, the
// calling thread among them, and returns when every block is done. A block
// goes to whichever thread is free next; work(k0, k1, worker) must touch
// only what belongs to its rows and to its worker index (0..workers-1).
// Threads that cannot be started leave their share to the others. A failure
// in any thread stops the handing out; the first one is raised on the
// calling thread once all threads are done. poll, when given, is called by
// the calling thread before it takes a block and after each block it has done.
void run_row_blocks(int workers, int rows, int block,
                    const std::function<void(int k0, int k1, int worker)>& work, const Poll* poll = nullptr);

// run_row_blocks while the calling thread first runs beside() (the file's
// reads or writes of a neighbouring round) and then takes blocks as well.
// beside() returns before this does.
void run_row_blocks_beside(int workers, int rows, int block,
                           const std::function<void(int k0, int k1, int worker)>& work,
                           const std::function<void()>& beside, const Poll* poll = nullptr);

// Runs body(worker, workers) on up to `workers` threads at once, the calling
// thread as worker 0, and returns when every body has returned; workers is
// the count that could be started, known to every body before it starts.
// body must not throw.
void run_team(int workers, const std::function<void(int worker, int workers)>& body);

// Rows worked on by a team of threads of its own while the calling thread
// goes on: blocks are taken in ascending order, and wait_for_rows tells when
// a leading range of rows is done.
struct RowsBeside {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<char> done;  // each block: its work has returned
    int block = 1;
    int rows = 0;
    int ready = 0;               // rows [0, ready) are done
    std::exception_ptr failure;  // the work's, which leaves the rows after it undone
    std::atomic<bool> stopping{false};
    std::thread thread;

    RowsBeside() = default;
    RowsBeside(const RowsBeside&) = delete;
    RowsBeside& operator=(const RowsBeside&) = delete;
    ~RowsBeside();  // leaves the blocks not yet taken undone and waits for the rest
};

// Starts work(k0, k1, worker) on every block of [0, rows) as run_row_blocks
// does, on a thread of its own that leads workers threads; where no thread
// can be started, does all of it before returning. Blocks not yet taken
// are left undone once the record is being destroyed.
void start_rows_beside(RowsBeside& team, int workers, int rows, int block,
                       const std::function<void(int k0, int k1, int worker)>& work);

// Returns once rows [0, rows) are done; raises the team's failure when they
// never will be. Not to be called once the record is being destroyed.
void wait_for_rows(RowsBeside& team, int rows);

// Waits for every row, then raises the team's failure if it had one.
void finish_rows_beside(RowsBeside& team);

// Work done on a thread of its own while the calling thread waits for
// something else (the disk). The record's end asks the work to stop (it is
// the work's to look) and waits for it.
struct WorkBeside {
    std::atomic<bool> stopping{false};
    std::thread thread;

    WorkBeside() = default;
    WorkBeside(const WorkBeside&) = delete;
    WorkBeside& operator=(const WorkBeside&) = delete;
    ~WorkBeside();
};

// Starts work on beside's thread: false, and nothing done, where no thread
// can be started. work must not throw.
bool start_work_beside(WorkBeside& beside, const std::function<void()>& work);

// Waits for the work started to return.
void finish_work_beside(WorkBeside& beside);

// A file descriptor closed on a thread of its own, so that what the close
// sets off (freeing a large file that has lost its name) overlaps the work
// after it. The record's end waits for the close.
struct BackgroundClose {
    std::jthread thread;
};

// Closes descriptor on closing's thread; where no thread can be started, at
// once. A close already under way is waited for first.
void close_in_background(BackgroundClose& closing, int descriptor);
