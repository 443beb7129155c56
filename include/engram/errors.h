// engram's failures as exceptions: engram::Error and its two subclasses,
// each with the program's message text. The library raises them (through
// fatal_error and its kin), the program reports them, and the public header
// engram/engram.h makes them part of the library's interface.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace engram {

// Every failure the program reports, with its message (no "Error NAME:" framing).
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A failure about a file: the name as given and the line, where the message has them.
struct FileError : Error {
    FileError(const std::string& message, std::string file_name, long line_number)
        : Error(message), file(std::move(file_name)), line(line_number) {}
    std::string file;  // the file as named
    long line;         // 1-based line of the message, 0 when it names none
};

// A recall that would make more changes than its bound (10 x units).
struct DoesNotSettle : Error {
    DoesNotSettle(const std::string& message, std::vector<int16_t> reached, long count)
        : Error(message), state(std::move(reached)), changes(count) {}
    std::vector<int16_t> state;  // the state reached, every unit +1 or -1
    long changes;                // the changes made
};

}  // namespace engram
