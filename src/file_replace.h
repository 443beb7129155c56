// Replacing a file whole: the new contents go to a temporary file beside the
// file replaced and take its place by one rename, so that a failed or
// interrupted save leaves the old file as it was and no temporary file. The
// temporary file has no name until it is complete, where the file system
// allows it, so that not even SIGKILL leaves it behind. Where the rename is
// refused but the file itself can be written, the new contents, written and
// synced beside it first, are copied into it in place.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

// What the caller watches while a replacement is open. interrupted is asked
// between writes: true gives the replacement up as a failed write would.
// abandoned is told once a replacement given up has removed its temporary
// file, before the run ends. replaced is handed the file replaced, still
// open, once the rename has taken its name: its blocks are freed only when
// it is closed, which is then the caller's to do (and can take a while for a
// large file); without it the file is closed at once. committing is told
// once every byte is appended, as the commit starts to wait for the disk,
// so that the caller can set other work going meanwhile. Any may be empty.
struct ReplacementWatch {
    std::function<bool()> interrupted;
    std::function<void()> abandoned;
    std::function<void(int descriptor)> replaced;
    std::function<void()> committing;
};

struct Replacement {
    const char* name = nullptr;  // the destination as named, for messages
    std::string target;          // the file replaced: the destination, or where the kernel led its links
    std::string temporary;       // the new file's name beside the target; empty while unnamed, or when
                                 // writing the destination itself
    bool unnamed = false;        // the new file has no name yet: it is given one at the commit
    int directory = -1;          // the target's directory, open while a temporary file is used
    bool unreadable = false;     // that directory is reached but cannot be read, so not synced itself
    bool created = false;        // the kernel created the target through a dangling link
    int replaced = -1;           // the target as opened, held until the rename has replaced it
    FILE* file = nullptr;        // open for writing, or null once closed
    long long appended = 0;      // bytes appended so far
    int writeback = -1;          // the temporary file's descriptor, for the disk's hints; -1 for none
    int reader = -1;             // the temporary file open for reading back; -1 for none
    long long flushed = 0;       // the bytes whose writing to the disk has been started
    ReplacementWatch watch;

    Replacement() = default;
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;
    ~Replacement();  // abandons a replacement neither committed nor abandoned
};

// Opens the replacement of the file named. The destination is first opened
// by the kernel, as a plain open would, with its protections (a link planted
// in a sticky shared directory is refused): a symbolic link leads where the
// kernel leads it, and that file is replaced. A file that a plain open, which
// may create, would refuse under fs.protected_regular (one planted by another
// user in a sticky shared directory) is refused too. A destination that is no
// regular file (a device, a FIFO, a pipe) is written directly; a writable
// file in a directory that cannot take a temporary file is written in place,
// which is not atomic. The new file is created with its final permissions:
// those of the file replaced, or 0666 under the umask. A destination that
// cannot be written ends the run with "Unable to create file \"%s\"".
void open_replacement(Replacement& replacement, const char* name, ReplacementWatch watch = {});

// Appends length bytes; false on a failed write or an interruption. Once
// any threads beside are done, fail_replacement abandons the replacement and
// ends the run with "Unable to write file \"%s\"".
bool append_replacement(Replacement& replacement, const char* bytes, size_t length);
[[noreturn]] void fail_replacement(Replacement& replacement);

// Takes the disk space for the next bytes bytes to be appended, where the
// file system can, so that the writes find it there (a hint: a failure
// leaves the writes to find their space themselves).
void reserve_replacement(Replacement& replacement, long long bytes);

// Sets the disk writing the first end bytes appended, where the replacement
// is a regular file, so that the sync at the commit finds little left to do.
// Another thread may call it while one appends (one caller at a time).
void start_writeback(Replacement& replacement, long long end);

// Flushes, syncs and closes the new file and renames it over the target; any
// failure fails the replacement. Where the rename is refused (the target a
// mount point of its own, a sticky directory that lets only the target's
// owner replace it), the new contents are copied into the target in place
// and synced, which is not atomic: a failure then leaves a partial target.
void commit_replacement(Replacement& replacement);

// Closes and removes the temporary file (and a target created for it),
// leaving the target as it was, then tells the watch.
void abandon_replacement(Replacement& replacement);
