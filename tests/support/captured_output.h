// A memory stream that keeps what a phase writes, for tests that compare
// whole texts.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

struct CapturedOutput {
    char* buffer = nullptr;  // what the stream holds, once flushed
    size_t size = 0;
    FILE* out;  // the stream to hand the phase

    CapturedOutput();
    ~CapturedOutput();
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;
    std::string text();  // everything written so far
};

// Runs operation(out) on a fresh memory stream; returns what it wrote there.
template <typename Operation>
std::string written(Operation operation) {
    CapturedOutput captured;
    operation(captured.out);
    return captured.text();
}
