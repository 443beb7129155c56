// The phases of a run, one benchmark each, on random patterns of 1,024, 4,096
// and 16,383 units: storing by both rules, saving and loading the weight
// file, recall from a noisy stored pattern, the energy and one local field.
// The process-wide records are set up here as the driver would leave them;
// the random source is reseeded so that every iteration does the same work.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "display.h"
#include "network.h"

namespace {

struct Size {
    int16_t width, height;  // units = width * height, no bias unit
    int recall_patterns;    // stored by correlation for recall, energy and fields
};

// What the records hold between benchmarks, so that the large matrices are
// built once per size.
struct Held {
    int units;      // of the patterns in pattern_table, 0 when none
    int count;      // patterns in pattern_table
    bool weights;   // network.weights is the correlation matrix of the table
    bool saved;     // weight_file_name in the working directory holds it
};
Held held;

constexpr uint16_t pattern_seed = 1;
constexpr uint16_t run_seed = 2;
constexpr int16_t noise = 20;  // percent of the units flipped before recall

// Sends stdout to /dev/null while a phase prints; the reporter's own output
// goes out after the benchmark function returns.
class QuietStdout {
public:
    QuietStdout() {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~QuietStdout() {
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

private:
    int saved_;
};

void release_weights() {
    if (network.weights) {
        for (int k = 0; k < network.units; k++)
            release_block(network.weights[k]);
        release_block(network.weights);
    }
    network.weights = nullptr;
    held.weights = false;
}

// count random patterns p0, p1, ...: each cell active with probability 1/2.
void use_patterns(const Size& size, int count) {
    const int units = size.width * size.height;
    if (held.units == units && held.count == count)
        return;
    release_weights();
    for (int i = 0; i < pattern_table.count; i++) {
        release_block(pattern_table.records[i].vector);
        release_block(pattern_table.records[i].residual);
        release_block(pattern_table.records[i].label);
    }
    release_block(pattern_table.records);
    release_block(network.state);
    release_block(network.order);
    network = {};
    network.width = size.width;
    network.height = size.height;
    network.units = static_cast<int16_t>(units);
    pattern_table = {};
    pattern_table.count = static_cast<int16_t>(count);
    pattern_table.capacity = static_cast<int16_t>((count + 63) / 64 * 64);
    const size_t records = sizeof(Pattern) * static_cast<size_t>(pattern_table.capacity);
    pattern_table.records = static_cast<Pattern*>(allocate_block(records));
    seed_random(pattern_seed);
    const size_t bytes = sizeof(float) * static_cast<size_t>(units);
    for (int i = 0; i < count; i++) {
        Pattern& pattern = pattern_table.records[i];
        pattern.vector = static_cast<float*>(allocate_block(bytes));
        pattern.residual = static_cast<float*>(allocate_block(bytes));
        pattern.squared_norm = 0.0f;
        pattern.label = copy_string(("p" + std::to_string(i)).c_str());
        for (int l = 0; l < units; l++)
            pattern.vector[l] = random_int() < 16384 ? 1.0f : -1.0f;
    }
    init_display();  // its row buffers follow the picture height
    held = {units, count, false, false};
}

void use_weights(const Size& size) {
    use_patterns(size, size.recall_patterns);
    if (held.weights)
        return;
    release_weights();  // a projection matrix left by bm_store
    QuietStdout quiet;
    store_patterns(true);
    held.weights = true;
}

void use_saved_file(const Size& size) {
    use_weights(size);
    if (held.saved)
        return;
    QuietStdout quiet;
    save_weights();
    held.saved = true;
}

// The initial state of a run with -t p0 -n 20: the stored pattern p0 with
// noise, the identity order, the random source where recall takes it up.
void use_initial_state() {
    static char label[] = "p0";
    static char pattern_file[] = "random patterns";
    options = {};
    options.pattern_file = pattern_file;
    options.test_label = label;
    options.noise = noise;
    release_block(network.state);
    release_block(network.order);
    seed_random(run_seed);
    set_initial_state();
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

void bm_store(benchmark::State& state, Size size, int count, bool correlation) {
    use_patterns(size, count);
    QuietStdout quiet;
    for (auto _ : state) {
        state.PauseTiming();
        release_weights();
        state.ResumeTiming();
        store_patterns(correlation);
    }
    held.weights = correlation;
    // Every stored pattern updates all N * N weights.
    state.SetItemsProcessed(all_iterations(state, count * square(network.units)));
    state.counters["patterns"] = count;
}

void bm_save(benchmark::State& state, Size size) {
    use_weights(size);
    QuietStdout quiet;
    for (auto _ : state)
        save_weights();
    held.saved = true;
    state.SetItemsProcessed(all_iterations(state, (square(network.units) + network.units) / 2));
    state.SetBytesProcessed(all_iterations(state, file_size(weight_file_name)));
}

// Loads into a matrix of its own and puts the stored one back afterwards.
void bm_load(benchmark::State& state, Size size) {
    use_saved_file(size);
    static char* file_name = copy_string(weight_file_name);
    options = {};
    options.weight_file = file_name;
    float** stored = network.weights;
    network.weights = nullptr;
    for (auto _ : state) {
        load_weights();
        state.PauseTiming();
        release_weights();
        state.ResumeTiming();
    }
    network.weights = stored;
    held.weights = true;
    state.SetItemsProcessed(all_iterations(state, (square(network.units) + network.units) / 2));
    state.SetBytesProcessed(all_iterations(state, file_size(weight_file_name)));
}

long pictures_shown;  // calls of show_state, counted by the wrapper below

}  // namespace

// The link wraps show_state (-Wl,--wrap): recall calls it once per change.
extern "C" void __real__Z10show_statev();
extern "C" void __wrap__Z10show_statev() {
    pictures_shown++;
    __real__Z10show_statev();
}

namespace {

void bm_recall(benchmark::State& state, Size size) {
    use_weights(size);
    QuietStdout quiet;
    long changes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        use_initial_state();
        pictures_shown = 0;
        state.ResumeTiming();
        recall();
        end_display();
        changes += pictures_shown;
    }
    state.counters["changes"] =
        benchmark::Counter(static_cast<double>(changes), benchmark::Counter::kAvgIterations);
}

void bm_energy(benchmark::State& state, Size size) {
    use_weights(size);
    use_initial_state();
    QuietStdout quiet;
    for (auto _ : state)
        print_energy();
    state.SetItemsProcessed(all_iterations(state, square(network.units)));
}

// One unit after another, so that every column is visited in turn.
void bm_local_field(benchmark::State& state, Size size) {
    use_weights(size);
    use_initial_state();
    int u = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(local_field(u));
        u = u + 1 < network.units ? u + 1 : 0;
    }
    state.SetItemsProcessed(all_iterations(state, network.units));
}

struct Plan {
    Size size;
    int store_counts[2];  // patterns stored by each rule; 0 for none
    bool slow;            // phases take seconds: one iteration each
};

const Plan plans[] = {
    {{32, 32, 10}, {10, 40}, false},
    {{64, 64, 10}, {10, 40}, false},
    {{129, 127, 4}, {4, 0}, true},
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
                if (count > 0)
                    add((correlation ? "store_correlation" : "store_projection") + n + "/" +
                            std::to_string(count),
                        bm_store, count, correlation);
        add("save_weights" + n, bm_save);
        add("load_weights" + n, bm_load);
        add("recall" + n, bm_recall);
        add("print_energy" + n, bm_energy);
        benchmark::RegisterBenchmark(("local_field" + n).c_str(), bm_local_field, size);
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
    screen_columns = 80;
    register_benchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    remove(weight_file_name);
    if (chdir("/") != 0 || rmdir(directory) != 0)
        perror("phases_bench: removing the temporary directory");
    return 0;
}
