// Row blocks handed out through one atomic counter.
#include "parallel.h"

#include <unistd.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

int worker_count(int requested, int usable) {
    const int count = requested >= 1 ? requested : usable;
    return count < 1 ? 1 : count > max_workers ? max_workers : count;
}

void run_row_blocks(int workers, int rows, int block,
                    const std::function<void(int k0, int k1, int worker)>& work, const Poll* poll) {
    run_row_blocks_beside(
        workers, rows, block, work, [] {}, poll);
}

// The first failure of any thread, kept for the calling thread to raise.
struct Failure {
    std::mutex lock;
    std::exception_ptr first;
    void keep(std::exception_ptr failure) {
        std::lock_guard<std::mutex> guard(lock);
        if (!first)
            first = failure;
    }
};

void run_row_blocks_beside(int workers, int rows, int block,
                           const std::function<void(int k0, int k1, int worker)>& work,
                           const std::function<void()>& beside, const Poll* poll) {
    if (rows <= 0) {
        beside();
        return;
    }
    if (block < 1)
        block = 1;
    const int blocks = (rows + block - 1) / block;
    if (workers > blocks)
        workers = blocks;
    const bool polled = poll && *poll;
    if (workers <= 1 && !polled) {
        beside();
        work(0, rows, 0);
        return;
    }
    std::atomic<int> next{0};
    Failure failure;
    auto take_blocks = [&](int worker) {
        const bool polling = worker == 0 && polled;
        try {
            if (polling)
                (*poll)();
            for (int b; (b = next.fetch_add(1, std::memory_order_relaxed)) < blocks;) {
                const int k0 = b * block;
                work(k0, k0 + block < rows ? k0 + block : rows, worker);
                if (polling)
                    (*poll)();
            }
        } catch (...) {
            next.store(blocks, std::memory_order_relaxed);
            failure.keep(std::current_exception());
        }
    };
    std::vector<std::thread> threads;
    if (workers > 1) {
        threads.reserve(static_cast<size_t>(workers - 1));
        try {
            for (int worker = 1; worker < workers; worker++)
                threads.emplace_back(take_blocks, worker);
        } catch (const std::system_error&) {
            // Fewer threads than asked for: those running and this one share the blocks.
        } catch (const std::bad_alloc&) {
            // The same when the heap has no room for one more: the threads started
            // must still be joined.
        }
    }
    try {
        beside();
    } catch (...) {
        next.store(blocks, std::memory_order_relaxed);
        failure.keep(std::current_exception());
    }
    take_blocks(0);
    for (std::thread& thread : threads)
        thread.join();
    if (failure.first)
        std::rethrow_exception(failure.first);
}

// The threads are all started before any body runs, so that every body
// knows the team's final size.
void run_team(int workers, const std::function<void(int worker, int workers)>& body) {
    if (workers <= 1) {
        body(0, 1);
        return;
    }
    std::atomic<int> started{0};  // the team's size once known, 0 before
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(workers - 1));
    try {
        for (int worker = 1; worker < workers; worker++)
            threads.emplace_back([&, worker] {
                started.wait(0, std::memory_order_acquire);
                body(worker, started.load(std::memory_order_acquire));
            });
    } catch (const std::system_error&) {
        // Fewer threads than asked for: the team is those that started.
    }
    const int size = static_cast<int>(threads.size()) + 1;
    started.store(size, std::memory_order_release);
    started.notify_all();
    body(0, size);
    for (std::thread& thread : threads)
        thread.join();
}

// Marks the blocks of rows [k0, k1) done (one thread is given all rows at
// once) and moves the leading range on past every block done.
static void mark_rows_done(RowsBeside& team, int k0, int k1) {
    std::lock_guard<std::mutex> guard(team.lock);
    for (int b = k0 / team.block; b * team.block < k1; b++)
        team.done[static_cast<size_t>(b)] = 1;
    int next = team.ready / team.block;
    while (next < static_cast<int>(team.done.size()) && team.done[static_cast<size_t>(next)])
        next++;
    const int ready = next * team.block < team.rows ? next * team.block : team.rows;
    if (ready != team.ready) {
        team.ready = ready;
        team.changed.notify_all();
    }
}

static void end_rows(RowsBeside& team, std::exception_ptr failure) {
    std::lock_guard<std::mutex> guard(team.lock);
    team.failure = failure;
    team.changed.notify_all();
}

void start_rows_beside(RowsBeside& team, int workers, int rows, int block,
                       const std::function<void(int k0, int k1, int worker)>& work) {
    team.block = block < 1 ? 1 : block;
    team.rows = rows < 0 ? 0 : rows;
    team.done.assign(static_cast<size_t>((team.rows + team.block - 1) / team.block), 0);
    auto all_rows = [&team, workers, work] {
        std::exception_ptr failure;
        try {
            run_row_blocks(workers, team.rows, team.block, [&](int k0, int k1, int worker) {
                if (team.stopping.load(std::memory_order_relaxed))
                    return;
                work(k0, k1, worker);
                mark_rows_done(team, k0, k1);
            });
        } catch (...) {
            failure = std::current_exception();
        }
        end_rows(team, failure);
    };
    try {
        team.thread = std::thread(all_rows);
    } catch (const std::system_error&) {
        all_rows();  // no thread to be had: the rows are done here, first
    } catch (const std::bad_alloc&) {
        all_rows();
    }
}

RowsBeside::~RowsBeside() {
    stopping.store(true, std::memory_order_relaxed);
    if (thread.joinable())
        thread.join();
}

// Rows are left undone only after a failure, or once the record is being
// destroyed, when nobody waits any more.
void wait_for_rows(RowsBeside& team, int rows) {
    std::unique_lock<std::mutex> guard(team.lock);
    team.changed.wait(guard, [&] { return team.ready >= rows || team.failure; });
    if (team.ready < rows)
        std::rethrow_exception(team.failure);
}

void finish_rows_beside(RowsBeside& team) {
    wait_for_rows(team, team.rows);
    if (team.thread.joinable())
        team.thread.join();
}

bool start_work_beside(WorkBeside& beside, const std::function<void()>& work) {
    try {
        beside.thread = std::thread(work);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void finish_work_beside(WorkBeside& beside) {
    if (beside.thread.joinable())
        beside.thread.join();
}

WorkBeside::~WorkBeside() {
    stopping = true;
    finish_work_beside(*this);
}

void close_in_background(BackgroundClose& closing, int descriptor) {
    if (closing.thread.joinable())
        closing.thread.join();
    try {
        closing.thread = std::jthread([descriptor] { close(descriptor); });
    } catch (...) {
        close(descriptor);  // no thread to be had: the close costs its time here
    }
}
