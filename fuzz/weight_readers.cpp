// The bulk weight reader against the line-by-line reader, and the fast
// weight-text forms against the defining ones, on the fuzzer's bytes.
#include "weight_readers.h"

#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fatal.h"
#include "run.h"
#include "kernels/kernel.h"
#include "line_reader.h"
#include "text.h"
#include "weight_file.h"
#include "weight_reading.h"

constexpr long long most_units = 64;  // larger networks are slow to compare, not faults

// The abort raises SIGABRT, which the fuzzer records as a crash, so the input that caused the
// difference is kept.
[[noreturn]] static void difference(const char* what) {
    fprintf(stderr, "weight_readers: %s differ\n", what);
    abort();
}

// The units of a header the loader takes without a message, or 0.
static int sound_units(const char* name) {
    LineReader reader;
    open_data_file(reader, name);
    long long header[4];
    const char* line = next_data_line(reader, false);
    const bool scanned = line && scan_integers(line, 4, header) == 4;
    close_data_file(reader);
    if (!scanned)
        return 0;
    const long long units = header[0], width = header[1], height = header[2];
    // The ranges are tested before the product, so width * height is at most 64 * 64 and cannot
    // overflow. A non-zero fourth field adds the bias unit: 7 x 9 with bias makes 64 units and
    // passes, 8 x 8 with bias would need 65 and gives 0.
    if (units < 1 || units > most_units || width < 1 || height < 1 || width > most_units ||
        height > most_units || units != width * height + (header[3] != 0 ? 1 : 0))
        return 0;
    return static_cast<int>(units);
}

// The message a run of load_weights ends with, in a child process.
static std::string load_message(const char* name, int workers, size_t part_bytes) {
    int channel[2];
    if (pipe(channel) != 0)
        abort();
    const pid_t child = fork();
    if (child == 0) {
        // Whatever the child writes to stderr goes into the pipe, where the parent collects it as
        // the message.
        dup2(channel[1], STDERR_FILENO);
        close(channel[0]);
        // The name becomes part of the message, and compare_loads expects exactly "Error engram:
        // ".
        set_program_name("engram");
        // The failure reported as the program reports it; 3: loaded, no message.
        _exit(run_reporting([&] {
            Shape shape{};
            load_weights(name, shape, workers, part_bytes);
            return 3;
        }));
    }
    // The parent must give up its own write end, or the read loop below would never see the end of
    // the pipe.
    close(channel[1]);
    std::string message;
    char text[512];
    // The pipe is drained before waitpid: a child blocked on a full pipe would never exit.
    for (ssize_t got; (got = read(channel[0], text, sizeof text)) > 0;)
        message.append(text, static_cast<size_t>(got));
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // Only a normal exit with status 1 counts as a reported failure. Status 3, a load that
    // succeeded where the line reader failed, is a difference, and so is death by a signal.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 1)
        difference("the ends of the run");
    return message;
}

static void compare_loads(const std::string& bytes, const char* name) {
    const int n = sound_units(name);
    if (n == 0)
        return;
    // Both choices follow from the input's length alone, so a finding can be repeated. With 130
    // bytes, 130 % 4 = 2 gives 3 workers, and 130 / 4 % 6 = 2 picks parts of 64 bytes.
    const int workers = 1 + static_cast<int>(bytes.size() % 4);
    // Parts of 1 and 7 bytes are shorter than a line such as "0.125000", so part boundaries fall
    // inside numbers.
    const size_t part_sizes[] = {1, 7, 64, 300, 4096, weight_part_bytes};
    const size_t part_bytes = part_sizes[bytes.size() / 4 % 6];
    const Reading expected = read_line_by_line(name, n);
    if (!expected.error.empty()) {
        // The line reader yields the bare text, so the program's framing is put around it before
        // the two are compared.
        if (load_message(name, workers, part_bytes) != "\nError engram: " + expected.error + "\n\n")
            difference("the messages");
        return;
    }
    Shape shape{};
    // The line reader accepted the file, so this load needs no child process.
    const WeightMatrix loaded = load_weights(name, shape, workers, part_bytes);
    size_t next = 0;
    for (int i = 0; i < n; i++)
        for (int j = i; j < n; j++, next++) {
            // next walks the upper triangle row by row, diagonal included: for n = 3, (0,0) (0,1)
            // (0,2) (1,1) (1,2) (2,2). Each value must appear at [i][j] and mirrored at [j][i].
            // Comparing bits tells -0 from +0 and lets equal NaNs match.
            const uint32_t bits = std::bit_cast<uint32_t>(expected.upper[next]);
            if (std::bit_cast<uint32_t>(weight_row(loaded, i)[j]) != bits ||
                std::bit_cast<uint32_t>(weight_row(loaded, j)[i]) != bits)
                difference("the loaded weights");
        }
}

// The fast scanner of weight lines against the piece-by-piece form, the fast
// parser on every line, and the fast formatter on the bytes taken as floats.
static void compare_text_forms(const std::string& bytes) {
    // Room for one weight per two bytes, a character and its line end, and one more for a last
    // line without an end: "1\n2\n3" is 5 bytes and gets 3 places.
    const size_t room = bytes.size() / 2 + 1;
    std::vector<float> fast_weights(room, -7.0f), reference_weights(room, -7.0f);
    const std::string text = bytes + '\0';
    const reference::WeightLines a = fast::scan_weight_lines(text.data(), bytes.size(), fast_weights.data());
    const reference::WeightLines b =
        reference::scan_weight_lines(text.data(), bytes.size(), reference_weights.data());
    // The counts are compared first, so the memcmp covers the weights both scanners report;
    // entries past that number are not compared.
    if (a.weights != b.weights || a.lines != b.lines || a.beyond_range != b.beyond_range ||
        a.beyond_range_line != b.beyond_range_line || a.ended != b.ended ||
        memcmp(fast_weights.data(), reference_weights.data(), b.weights * sizeof(float)) != 0)
        difference("the scanned weight lines");
    for (size_t start = 0; start < bytes.size();) {
        size_t end = bytes.find('\n', start);
        if (end == std::string::npos)
            end = bytes.size();
        const std::string line = bytes.substr(start, end - start);
        // A zero byte inside the line ends it for both parsers alike, as they take C strings.
        if (std::bit_cast<uint64_t>(fast::parse_weight(line.c_str())) !=
            std::bit_cast<uint64_t>(reference::parse_weight(line.c_str())))
            difference("the parsed weights");
        start = end + 1;
    }
    // Any four bytes serve as a float, infinities and NaNs included; one to three bytes left at
    // the end are ignored.
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        float weight;
        memcpy(&weight, bytes.data() + at, sizeof weight);
        char fast_text[fast::weight_text_size], reference_text[reference::weight_text_size];
        const size_t length = fast::format_weight(weight, fast_text);
        // Lengths are compared before contents, so memcmp reads only characters that both
        // formatters wrote.
        if (length != reference::format_weight(weight, reference_text) ||
            memcmp(fast_text, reference_text, length) != 0)
            difference("the formatted weights");
    }
}

int compare_weight_readers(const std::string& bytes) {
    const char* name = "w.hop";
    FILE* file = fopen(name, "wb");
    // fclose flushes the bytes, so it has to succeed before the readers open the file by name.
    if (!file || fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || fclose(file) != 0)
        abort();
    compare_loads(bytes, name);
    // Runs on every input, even one whose header made compare_loads return early.
    compare_text_forms(bytes);
    return 0;
}
