/*
 * Gives tests scratch files on disk: setup and write failures abort the whole test process, while
 * cleanup and read failures pass silently.
 */
#include "temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

TempDir make_temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "engram-test-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so pattern then holds the real directory path.
    if (!mkdtemp(pattern.data())) {
        perror("mkdtemp");
        abort();
    }
    return TempDir{pattern};
}

void remove_temp_dir(const TempDir& dir) {
    std::error_code ignored;
    std::filesystem::remove_all(dir.path, ignored);
}

std::string write_file(const TempDir& dir, const std::string& name, const std::string& bytes) {
    const std::string path = dir.path + "/" + name;
    FILE* out = fopen(path.c_str(), "wb");
    // fclose is checked too, because buffered bytes may fail to be written only then.
    if (!out || fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || fclose(out) != 0) {
        perror(path.c_str());
        abort();
    }
    return path;
}

std::string read_file(const std::string& path) {
    std::string bytes;
    if (FILE* in = fopen(path.c_str(), "rb")) {
        char buffer[1 << 16];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, in)) > 0)
            bytes.append(buffer, got);
        fclose(in);
    }
    return bytes;
}
