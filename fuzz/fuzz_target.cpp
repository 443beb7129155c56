// One fuzz target per input of the program, run by AFL++ on a file:
//
//     engram_fuzz pattern|weights|seed|command_line|weight_readers INPUT
//
// in a directory holding the small files "pat", "wts" and "seed" (fuzz/files).
// The first four run the whole program as a user would, with a fixed console
// and clock; the fork server tolerates the exit of every fatal error. Inputs
// that describe networks too large to run fast are no findings: their
// headers are capped here, not in the program. weight_readers compares the
// fast forms of reading weight files with the defining ones
// (weight_readers.cpp) and aborts on any difference.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "line_reader.h"
#include "run.h"
#include "text.h"
#include "weight_readers.h"

constexpr long long max_fuzz_units = 256;
constexpr long max_input_bytes = 65536;
constexpr size_t max_words = 32;

// True when the first data line of the file holds count integers that
// describe more units than a quick run may have. Fields: the pattern file's
// width and height, or the weight file's units, width and height.
static bool header_too_large(const char* file_name, int count) {
    LineReader reader;
    open_data_file(reader, file_name);
    long long header[4];
    const char* line = next_data_line(reader, false);
    const bool scanned = line && scan_integers(line, count, header) == count;
    close_data_file(reader);
    if (!scanned)
        return false;
    if (count == 4)
        return header[0] > max_fuzz_units;
    const long long width = header[0], height = header[1];
    return width > max_fuzz_units || height > max_fuzz_units ||
           (width > 0 && height > 0 && width * height > max_fuzz_units);
}

static std::string read_input(const char* file_name) {
    std::string bytes;
    if (FILE* file = fopen(file_name, "rb")) {
        char chunk[4096];
        size_t got;
        while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
            bytes.append(chunk, got);
        fclose(file);
    }
    return bytes;
}

// The command-line input: one word a line, the program's path first. A word
// after the first that names a path with a directory part is left out, so that the run reads
// only the small files of its directory and never a device without end.
static int run_command_line(const std::string& input) {
    std::vector<std::string> words;
    size_t start = 0;
    while (start <= input.size() && words.size() < max_words) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos)
            end = input.size();
        std::string word = input.substr(start, end - start);
        if (words.empty() || word.find('/', 1) == std::string::npos)
            words.push_back(word);
        start = end + 1;
    }
    std::vector<char*> pointers;
    for (std::string& word : words)
        pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return run(static_cast<int>(words.size()), pointers.data());
}

int main(int count, char** arguments) {
    if (count != 3) {
        fprintf(stderr, "usage: engram_fuzz pattern|weights|seed|command_line|weight_readers INPUT\n");
        return 2;
    }
    const std::string target = arguments[1];
    char* input = arguments[2];
    const std::string bytes = read_input(input);
    if (static_cast<long>(bytes.size()) > max_input_bytes)
        return 0;
    char program[] = "engram", p[] = "-p", w[] = "-w", s[] = "-s", n[] = "-n", noise[] = "25",
         weights[] = "wts";
    if (target == "pattern") {
        if (header_too_large(input, 2))
            return 0;
        char* words[] = {program, p, input, n, noise, nullptr};
        return run(5, words);
    }
    if (target == "weights") {
        if (header_too_large(input, 4))
            return 0;
        char* words[] = {program, w, input, n, noise, nullptr};
        return run(5, words);
    }
    if (target == "seed") {
        char* words[] = {program, w, weights, s, input, n, noise, nullptr};
        return run(7, words);
    }
    if (target == "command_line")
        return run_command_line(bytes);
    if (target == "weight_readers")
        return compare_weight_readers(bytes);
    fprintf(stderr, "engram_fuzz: unknown target %s\n", target.c_str());
    return 2;
}
