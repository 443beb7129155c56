// The phases of a run, one benchmark each, on random patterns of 1,024, 4,096
// and 16,383 units: storing by both rules, saving and loading the weight
// file (at 1, 2 and all threads, beside writing and reading as many bytes
// without formatting), recall from a noisy stored pattern, the energy and one
// local field; and the weight text one line at a time in its hand-written
// forms, the standard library's and printf's.
// Each size's records are built once; the random source is seeded afresh so
// that every iteration does the same work.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "display.h"
#include "initial_state.h"
#include "kernels/kernel.h"
#include "parallel.h"
#include "pattern_file.h"
#include "platform.h"
#include "random.h"
#include "recall.h"
#include "store.h"
#include "weight_file.h"

namespace {

struct Size {
    int16_t width, height;  // units = width * height, no bias unit
    int recall_patterns;    // stored by correlation for recall, energy and fields
};

constexpr uint16_t pattern_seed = 1;
constexpr uint16_t run_seed = 2;
constexpr int16_t noise = 20;  // percent of the units flipped before recall

// What a size needs, built on first use: patterns, the correlation matrix of
// the first recall_patterns of them, and that matrix saved.
struct Prepared {
    Shape shape;
    std::map<int, PatternTable> tables;  // by pattern count
    WeightMatrix weights;                // correlation matrix for recall, empty until built
    bool saved = false;                  // "_weights.hop" holds weights
};

FILE* null_output() {
    static FILE* null = fopen("/dev/null", "w");
    return null;
}

Prepared& prepared(const Size& size) {
    static std::map<int, Prepared> sizes;
    Prepared& p = sizes[size.width * 1000 + size.height];
    p.shape = Shape{static_cast<int16_t>(size.width * size.height), size.width, size.height, false};
    return p;
}

// count random patterns p0, p1, ...: each cell active with probability 1/2.
const PatternTable& patterns(const Size& size, int count) {
    Prepared& p = prepared(size);
    auto [entry, made] = p.tables.try_emplace(count);
    if (made) {
        Random random = seed_random(pattern_seed);
        for (int i = 0; i < count; i++) {
            Pattern pattern{std::vector<float>(static_cast<size_t>(p.shape.units)), "p" + std::to_string(i)};
            for (float& cell : pattern.vector)
                cell = random_int(random) < 16384 ? 1.0f : -1.0f;
            entry->second.records.push_back(std::move(pattern));
        }
    }
    return entry->second;
}

const WeightMatrix& recall_weights(const Size& size) {
    Prepared& p = prepared(size);
    if (p.weights.values.empty())
        p.weights = store_patterns(patterns(size, size.recall_patterns), p.shape, true, 1, null_output());
    return p.weights;
}

int all_threads() {
    return worker_count(0, usable_cpus());
}

void save_once(const Size& size) {
    Prepared& p = prepared(size);
    if (!p.saved)
        save_weights(recall_weights(size), p.shape, all_threads(), null_output());
    p.saved = true;
}

// The initial state of a run with -t p0 -n 20, and the random source where
// recall takes it up.
State initial_state(const Size& size, Random& random) {
    Options options;
    options.pattern_file = "random patterns";
    options.test_label = "p0";
    options.noise = noise;
    random = seed_random(run_seed);
    return set_initial_state(options, prepared(size).shape, patterns(size, size.recall_patterns), random);
}

double square(int units) {
    return static_cast<double>(units) * units;
}

// A count per iteration times the iterations run, for the rate counters.
int64_t all_iterations(const benchmark::State& state, double per_iteration) {
    return static_cast<int64_t>(static_cast<double>(state.iterations()) * per_iteration);
}

double file_size(const char* name) {
    struct stat file;
    return stat(name, &file) == 0 ? static_cast<double>(file.st_size) : 0.0;
}

void bm_store(benchmark::State& state, Size size, int count, bool correlation, int threads) {
    const PatternTable& table = patterns(size, count);
    const Shape shape = prepared(size).shape;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            store_patterns(table, shape, correlation, threads, null_output()).values.data());
    // Every stored pattern updates all N * N weights.
    state.SetItemsProcessed(all_iterations(state, count * square(shape.units)));
    state.counters["patterns"] = count;
    state.counters["threads"] = threads;
}

void bm_save(benchmark::State& state, Size size, int threads) {
    const WeightMatrix& weights = recall_weights(size);
    for (auto _ : state)
        save_weights(weights, prepared(size).shape, threads, null_output());
    prepared(size).saved = true;
    const int n = weights.units;
    state.SetItemsProcessed(all_iterations(state, (square(n) + n) / 2));
    state.SetBytesProcessed(all_iterations(state, file_size(weight_file_name)));
    state.counters["threads"] = threads;
}

// The matrix loaded is released outside the timing: a run keeps it to the end.
void bm_load(benchmark::State& state, Size size, int threads) {
    save_once(size);
    Shape shape{};
    for (auto _ : state) {
        WeightMatrix loaded = load_weights(weight_file_name, shape, threads);
        benchmark::DoNotOptimize(loaded.values.data());
        state.PauseTiming();
        loaded = WeightMatrix{};
        state.ResumeTiming();
    }
    const int n = shape.units;
    state.SetItemsProcessed(all_iterations(state, (square(n) + n) / 2));
    state.SetBytesProcessed(all_iterations(state, file_size(weight_file_name)));
    state.counters["threads"] = threads;
}

// The baselines: as many bytes as the weight file holds, written to a file
// of their own in blocks of 4 MiB from one buffer through stdio, replacing
// a file of that size as save_weights replaces the weight file; or read from
// the weight file in such blocks.
constexpr size_t baseline_block = 4 << 20;
constexpr const char* baseline_file_name = "_bytes.bin";

bool write_bytes(const std::vector<char>& block, size_t bytes) {
    FILE* file = fopen(baseline_file_name, "w");
    if (!file)
        return false;
    bool written = true;
    for (size_t left = bytes; left > 0;) {
        const size_t length = std::min(left, block.size());
        written = fwrite(block.data(), 1, length, file) == length && written;
        left -= length;
    }
    return fclose(file) == 0 && written;
}

void bm_write_bytes(benchmark::State& state, Size size) {
    save_once(size);
    const size_t bytes = static_cast<size_t>(file_size(weight_file_name));
    std::vector<char> block(baseline_block, '7');
    if (!write_bytes(block, bytes))  // the file to replace, outside the timing
        state.SkipWithError("write failed");
    for (auto _ : state)
        if (!write_bytes(block, bytes))
            state.SkipWithError("write failed");
    state.SetBytesProcessed(all_iterations(state, static_cast<double>(bytes)));
}

void bm_read_bytes(benchmark::State& state, Size size) {
    save_once(size);
    std::vector<char> block(baseline_block);
    for (auto _ : state) {
        FILE* file = fopen(weight_file_name, "r");
        size_t total = 0;
        for (size_t got; file && (got = fread(block.data(), 1, block.size(), file)) > 0;)
            total += got;
        benchmark::DoNotOptimize(total);
        if (file)
            fclose(file);
    }
    state.SetBytesProcessed(all_iterations(state, file_size(weight_file_name)));
}

// A floor under loading: a new matrix of the size written whole by all
// threads, row blocks apiece (its pages are first touched by the threads),
// and released outside the timing. Loading does this and parses the text.
void bm_fill_matrix(benchmark::State& state, Size size) {
    const int n = prepared(size).shape.units;
    const int threads = all_threads();
    for (auto _ : state) {
        WeightMatrix matrix{n, WeightValues(static_cast<size_t>(n) * static_cast<size_t>(n))};
        run_row_blocks(threads, n, 64, [&](int k0, int k1, int) {
            for (int k = k0; k < k1; k++) {
                float* row = weight_row(matrix, k);
                for (int l = 0; l < n; l++)
                    row[l] = static_cast<float>(l);
            }
        });
        benchmark::DoNotOptimize(matrix.values.data());
        state.PauseTiming();
        matrix = WeightMatrix{};
        state.ResumeTiming();
    }
    state.SetBytesProcessed(all_iterations(state, square(n) * sizeof(float)));
    state.counters["threads"] = threads;
}

// The weight text of one line: weights like the stored ones, formatted by
// the hand-written form, std::to_chars and printf, and parsed back by the
// hand-written form, std::from_chars and strtod.
enum class TextForm { hand_written, standard_library, c_library };

const std::vector<float>& text_weights() {
    static const std::vector<float> weights = [] {
        std::mt19937 random(3);
        std::uniform_real_distribution<float> spread(-0.05f, 0.05f);
        std::vector<float> w(1 << 16);
        for (float& weight : w)
            weight = spread(random);
        return w;
    }();
    return weights;
}

void bm_format_text(benchmark::State& state, TextForm form) {
    const std::vector<float>& weights = text_weights();
    char text[kernel::weight_text_size];
    size_t k = 0;
    for (auto _ : state) {
        const double weight = weights[k++ & (weights.size() - 1)];
        if (form == TextForm::hand_written) {
            benchmark::DoNotOptimize(fast::format_weight(static_cast<float>(weight), text));
        } else if (form == TextForm::standard_library) {
            char* end = std::to_chars(text, text + sizeof text - 2, weight, std::chars_format::fixed, 6).ptr;
            memcpy(end, "\r\n", 2);
            benchmark::DoNotOptimize(end);
        } else {
            benchmark::DoNotOptimize(snprintf(text, sizeof text, "%f\r\n", weight));
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void bm_parse_text(benchmark::State& state, TextForm form) {
    const std::vector<float>& weights = text_weights();
    std::vector<std::string> lines;
    for (float weight : weights) {
        char text[kernel::weight_text_size];
        const size_t length = fast::format_weight(weight, text);
        lines.emplace_back(text, length - 2);
    }
    size_t k = 0;
    for (auto _ : state) {
        const std::string& line = lines[k++ & (lines.size() - 1)];
        double value;
        if (form == TextForm::hand_written)
            value = fast::parse_weight(line.c_str());
        else if (form == TextForm::standard_library)
            std::from_chars(line.data(), line.data() + line.size(), value);
        else
            value = strtod(line.c_str(), nullptr);
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void bm_recall(benchmark::State& state, Size size) {
    const WeightMatrix& weights = recall_weights(size);
    const Shape shape = prepared(size).shape;
    long changes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Random random;
        State start = initial_state(size, random);
        Display display = start_display(null_output(), shape, 80);
        state.ResumeTiming();
        changes += recall(weights, shape, start, random, display, 1);
        end_display(display);
    }
    state.counters["changes"] =
        benchmark::Counter(static_cast<double>(changes), benchmark::Counter::kAvgIterations);
}

void bm_energy(benchmark::State& state, Size size, int threads) {
    const WeightMatrix& weights = recall_weights(size);
    Random random;
    const State start = initial_state(size, random);
    for (auto _ : state)
        print_energy(weights, prepared(size).shape, start, threads, null_output());
    state.SetItemsProcessed(all_iterations(state, square(weights.units)));
}

// One unit after another, so that every column is visited in turn.
void bm_local_field(benchmark::State& state, Size size) {
    const WeightMatrix& weights = recall_weights(size);
    Random random;
    const State start = initial_state(size, random);
    const int n = weights.units;
    int u = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(reference::local_field(weights.values.data(), n, start.values.data(), u));
        u = u + 1 < n ? u + 1 : 0;
    }
    state.SetItemsProcessed(all_iterations(state, n));
}

struct Plan {
    Size size;
    int store_counts[2];  // patterns stored by each rule; 0 for none
    bool slow;            // phases take seconds: one iteration each
};

const Plan plans[] = {
    {{32, 32, 10}, {10, 40}, false},
    {{64, 64, 10}, {64, 256}, false},
    {{129, 127, 4}, {64, 0}, true},
};

void register_benchmarks() {
    for (const Plan& plan : plans) {
        const Size size = plan.size;
        const std::string n = "/" + std::to_string(size.width * size.height);
        auto add = [&](const std::string& name, auto function, auto... arguments) {
            benchmark::internal::Benchmark* phase =
                benchmark::RegisterBenchmark(name.c_str(), function, size, arguments...);
            phase->Unit(benchmark::kMillisecond);
            if (plan.slow)
                phase->Iterations(1);
        };
        for (bool correlation : {false, true})
            for (int count : plan.store_counts)
                for (int threads : {1, 2, all_threads()})
                    if (count > 0)
                        add((correlation ? "store_correlation" : "store_projection") + n + "/" +
                                std::to_string(count) + "/threads:" + std::to_string(threads),
                            bm_store, count, correlation, threads);
        for (int threads : {1, 2, all_threads()}) {
            add("save_weights" + n + "/threads:" + std::to_string(threads), bm_save, threads);
            add("load_weights" + n + "/threads:" + std::to_string(threads), bm_load, threads);
        }
        add("write_bytes" + n, bm_write_bytes);
        add("read_bytes" + n, bm_read_bytes);
        add("fill_matrix" + n, bm_fill_matrix);
        add("recall" + n, bm_recall);
        for (int threads : {1, 2, all_threads()})
            add("print_energy" + n + "/threads:" + std::to_string(threads), bm_energy, threads);
        benchmark::RegisterBenchmark(("local_field" + n).c_str(), bm_local_field, size);
    }
    const struct {
        const char* name;
        TextForm form;
    } forms[] = {{"hand_written", TextForm::hand_written},
                 {"to_chars", TextForm::standard_library},
                 {"printf", TextForm::c_library}};
    for (const auto& f : forms) {
        benchmark::RegisterBenchmark((std::string("format_weight/") + f.name).c_str(), bm_format_text,
                                     f.form);
        const char* parse_name = f.form == TextForm::standard_library ? "from_chars"
                                 : f.form == TextForm::c_library      ? "strtod"
                                                                      : f.name;
        benchmark::RegisterBenchmark((std::string("parse_weight/") + parse_name).c_str(), bm_parse_text,
                                     f.form);
    }
}

}  // namespace

// The weight file goes into a temporary directory, removed at the end.
int main(int argc, char** argv) {
    char directory[] = "/tmp/engram-bench-XXXXXX";
    if (!mkdtemp(directory) || chdir(directory) != 0) {
        perror("phases_bench: temporary directory");
        return 1;
    }
    register_benchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    remove(weight_file_name);
    remove(baseline_file_name);
    if (chdir("/") != 0 || rmdir(directory) != 0)
        perror("phases_bench: removing the temporary directory");
    return 0;
}
