// Rows shared among threads: every row exactly once, in blocks of the size
// asked for, each block to one worker index in range.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "parallel.h"

namespace {

struct SplitCase {
    int workers, rows, block;
};

const SplitCase split_cases[] = {
    {1, 10, 16}, {2, 10, 16}, {3, 100, 16},   {7, 1000, 16}, {7, 17, 1},
    {4, 1, 8},   {64, 5, 2},  {2, 16383, 16}, {3, 0, 16},    {1, 5, 0},
};

TEST(RunRowBlocks, CoversEveryRowOnceInBlocks) {
    for (const SplitCase& c : split_cases) {
        SCOPED_TRACE("workers " + std::to_string(c.workers) + ", rows " + std::to_string(c.rows) +
                     ", block " + std::to_string(c.block));
        std::vector<std::atomic<int>> taken(static_cast<size_t>(c.rows));
        std::mutex lock;
        std::vector<int> bad_blocks;
        run_row_blocks(c.workers, c.rows, c.block, [&](int k0, int k1, int worker) {
            const int block = c.block < 1 ? 1 : c.block;
            const bool whole = k1 - k0 == block || (k1 == c.rows && k1 - k0 <= block);
            const bool aligned = c.workers == 1 || k0 % block == 0;
            if (!(k0 < k1 && (c.workers == 1 || whole) && aligned && worker >= 0 && worker < c.workers)) {
                std::lock_guard<std::mutex> guard(lock);
                bad_blocks.push_back(k0);
            }
            for (int k = k0; k < k1; k++)
                taken[static_cast<size_t>(k)]++;
        });
        EXPECT_TRUE(bad_blocks.empty());
        for (int k = 0; k < c.rows; k++)
            EXPECT_EQ(taken[static_cast<size_t>(k)].load(), 1) << "row " << k;
    }
}

// With no address space left for thread stacks, std::thread throws; the
// blocks must still all be done, on the threads that exist (a child process
// takes the limit, so the test process keeps its own).
TEST(RunRowBlocks, FinishesWhenThreadsCannotStart) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        long pages = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1)
                pages = 0;
            std::fclose(statm);
        }
        const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(64) << 20);
        const struct rlimit low = {limit, limit};
        if (pages == 0 || setrlimit(RLIMIT_AS, &low) != 0)
            _exit(3);
        // hold threads until no more can start (cached stacks used up too)
        std::atomic<bool> release{false};
        std::vector<std::thread> held;
        held.reserve(100000);
        bool threw = false;
        while (!threw && held.size() < 100000) {
            try {
                held.emplace_back([&] {
                    while (!release)
                        std::this_thread::yield();
                });
            } catch (const std::system_error&) {
                threw = true;
            }
        }
        std::vector<int> seen(100, 0);
        run_row_blocks(7, 100, 3, [&](int k0, int k1, int) {
            for (int k = k0; k < k1; k++)
                seen[size_t(k)]++;
        });
        // rows beside: with no thread of its own, every row is done at the start
        std::vector<int> beside(50, 0);
        {
            RowsBeside team;
            start_rows_beside(team, 4, 50, 16, [&](int k0, int k1, int) {
                for (int k = k0; k < k1; k++)
                    beside[size_t(k)]++;
            });
            for (int v : beside)
                if (v != 1)
                    _exit(2);
            finish_rows_beside(team);
        }
        release = true;
        for (std::thread& thread : held)
            thread.join();
        for (int v : seen)
            if (v != 1)
                _exit(2);
        _exit(threw ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: rows missed, 3: no limit set, 4: threads still started";
}

// Rows computed beside the calling thread: whenever wait_for_rows returns,
// every row before the one asked for is done, though blocks finish out of
// order (some take longer).
TEST(RowsBeside, WaitsUntilEveryEarlierRowIsDone) {
    for (int workers : {1, 2, 5}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        const int rows = 700;
        std::vector<std::atomic<int>> done(rows);
        RowsBeside team;
        start_rows_beside(team, workers, rows, 16, [&](int k0, int k1, int worker) {
            // a lone worker is given every row at once
            if (worker < 0 || worker >= workers || k0 % 16 != 0 || (k1 != rows && (k1 - k0) % 16 != 0))
                return;  // rows left undone fail below
            if (k0 / 16 % 3 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            for (int k = k0; k < k1; k++)
                done[size_t(k)].fetch_add(1);
        });
        for (int asked : {1, 15, 16, 17, 200, 333, 699, 700}) {
            wait_for_rows(team, asked);
            for (int k = 0; k < asked; k++)
                ASSERT_EQ(done[size_t(k)].load(), 1)
                    << "row " << k << " when rows up to " << asked << " were ready";
        }
        finish_rows_beside(team);
        for (int k = 0; k < rows; k++)
            EXPECT_EQ(done[size_t(k)].load(), 1) << "row " << k;
    }
}

// A block that fails leaves the rows from it on undone: whoever waits for
// them gets the failure instead of waiting for ever.
TEST(RowsBeside, HandsAFailureToWhoeverWaits) {
    RowsBeside team;
    start_rows_beside(team, 3, 400, 16, [](int k0, int, int) {
        if (k0 == 160)
            throw std::runtime_error("block 10");
    });
    try {
        wait_for_rows(team, 400);
        FAIL() << "waited for rows that were never done";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "block 10");
    }
    EXPECT_THROW(finish_rows_beside(team), std::runtime_error);
}

// The record's end stops the blocks not yet taken and waits for the rest.
TEST(RowsBeside, StopsAtTheRecordsEnd) {
    std::atomic<int> blocks{0};
    {
        RowsBeside team;
        start_rows_beside(team, 2, 100000, 1, [&](int, int, int) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            blocks.fetch_add(1);
        });
        wait_for_rows(team, 10);
    }
    const int taken = blocks.load();
    EXPECT_GE(taken, 10);
    EXPECT_LT(taken, 100000);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(blocks.load(), taken) << "a block ran after the record's end";
}

// Work beside runs on a thread of its own; finishing waits for it, and the
// record's end asks a work still going to stop and waits for it to return.
TEST(WorkBeside, FinishesOrIsStoppedAtTheRecordsEnd) {
    std::atomic<bool> ran{false};
    {
        WorkBeside beside;
        const std::thread::id caller = std::this_thread::get_id();
        ASSERT_TRUE(start_work_beside(beside, [&] { ran = std::this_thread::get_id() != caller; }));
        finish_work_beside(beside);
        EXPECT_TRUE(ran.load());
    }
    std::atomic<bool> saw_stop{false};
    {
        WorkBeside beside;
        ASSERT_TRUE(start_work_beside(beside, [&] {
            while (!beside.stopping.load())
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            saw_stop = true;
        }));
    }
    EXPECT_TRUE(saw_stop.load());
}

// Every descriptor handed over is closed by the time the record ends, a
// second one after the first.
TEST(CloseInBackground, ClosesEveryDescriptorByTheRecordsEnd) {
    int descriptors[3];
    for (int& descriptor : descriptors)
        ASSERT_GE(descriptor = open("/dev/null", O_RDONLY | O_CLOEXEC), 0);
    {
        BackgroundClose closing;
        for (int descriptor : descriptors)
            close_in_background(closing, descriptor);
    }
    for (int descriptor : descriptors)
        EXPECT_EQ(fcntl(descriptor, F_GETFD), -1) << descriptor;
}

// A failure in any thread, the calling one or another, stops the handing
// out and comes out of the call once every thread is done; beside() too.
TEST(RunRowBlocks, CarriesAFailureToTheCallingThread) {
    for (int workers : {1, 2, 7}) {
        for (int failing : {0, 37, 99}) {
            SCOPED_TRACE("workers " + std::to_string(workers) + ", failing row " + std::to_string(failing));
            std::atomic<int> done{0};
            EXPECT_THROW(run_row_blocks(workers, 100, 1,
                                        [&](int k0, int k1, int) {
                                            if (k0 <= failing && failing < k1)
                                                throw std::runtime_error("row");
                                            done++;
                                        }),
                         std::runtime_error);
            EXPECT_LT(done.load(), 100);
        }
        EXPECT_THROW(run_row_blocks_beside(
                         workers, 10, 1, [](int, int, int) {}, [] { throw std::length_error("beside"); }),
                     std::length_error);
    }
}

// The poll runs on the calling thread after each of its blocks, also with
// one worker, where the rows then go in blocks; a poll that throws stops.
TEST(RunRowBlocks, PollsBetweenBlocksOnTheCallingThread) {
    for (int workers : {1, 3}) {
        const std::thread::id caller = std::this_thread::get_id();
        int polls = 0;
        bool elsewhere = false;
        std::vector<std::atomic<int>> taken(50);
        const Poll poll = [&] {
            polls++;
            elsewhere = elsewhere || std::this_thread::get_id() != caller;
        };
        run_row_blocks(
            workers, 50, 5,
            [&](int k0, int k1, int) {
                for (int k = k0; k < k1; k++)
                    taken[static_cast<size_t>(k)]++;
            },
            &poll);
        EXPECT_GE(polls, workers == 1 ? 10 : 1);
        EXPECT_FALSE(elsewhere);
        for (const std::atomic<int>& row : taken)
            EXPECT_EQ(row.load(), 1);
        const Poll stop = [] { throw std::runtime_error("interrupted"); };
        std::atomic<int> blocks{0};
        EXPECT_THROW(run_row_blocks(
                         workers, 1000, 1,
                         [&](int, int, int) {
                             std::this_thread::sleep_for(std::chrono::microseconds(50));
                             blocks++;
                         },
                         &stop),
                     std::runtime_error);
        EXPECT_LT(blocks.load(), 1000);
    }
}

TEST(WorkerCount, TakesTheRequestElseTheUsableCpus) {
    EXPECT_EQ(worker_count(0, 15), 15);
    EXPECT_EQ(worker_count(0, 2), 2);
    EXPECT_EQ(worker_count(3, 15), 3);
    EXPECT_EQ(worker_count(7, 2), 7);  // a test may ask for more threads than CPUs
    EXPECT_EQ(worker_count(0, 0), 1);
    EXPECT_EQ(worker_count(1000, 4), 64);
}

// Every member of a team runs at once: each waits until all have started,
// which would never end if the bodies ran one after another.
TEST(RunTeam, RunsEveryBodyAtOnce) {
    for (int workers : {1, 2, 3, 7}) {
        std::atomic<int> arrived{0}, sizes{0};
        std::vector<int> seen(static_cast<size_t>(workers), 0);
        run_team(workers, [&](int worker, int size) {
            sizes += size;
            seen[static_cast<size_t>(worker)]++;
            arrived++;
            while (arrived.load() < size)
                std::this_thread::yield();
        });
        EXPECT_EQ(sizes.load(), workers * workers);
        EXPECT_EQ(seen, std::vector<int>(static_cast<size_t>(workers), 1));
    }
}

}  // namespace
