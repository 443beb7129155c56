// The library's calls over the program's phases: the same records, the same
// kernels, so the same bits; arguments checked here, failures raised.
#include "engram/engram.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "initial_state.h"
#include "kernels/kernel.h"
#include "line_reader.h"
#include "network.h"
#include "parallel.h"
#include "pattern_file.h"
#include "random.h"
#include "recall.h"
#include "store.h"
#include "update_rules.h"
#include "weight_file.h"

#ifndef ENGRAM_VERSION
// Used when the build defines no version of its own; version() returns whichever text is in force.
#define ENGRAM_VERSION "0.0.0"
#endif

namespace engram {

// What a Network holds besides its shape. Calls from several threads at
// once read it under a shared lock; add changes it under the lock alone, and
// in place, so that the weights never move while the network lives.
struct NetworkData {
    Shape shape;                     // units, width, height, bias
    WeightMatrix weights;            // diagonal cleared
    // Set while the network is built and not changed afterwards, which is why can_add and the
    // first check in add read it without the lock.
    bool recorded = false;           // made by store: recording can take more patterns
    Recording recording;             // what storing keeps for add
    // Grows together with recording.patterns: note_stored appends one entry for each pattern
    // recorded.
    std::vector<bool> stored;        // per pattern: false where "FAILED"
    // Mutable so that calls taking a const Network can lock it. A mutex can be neither copied nor
    // moved, so NetworkData stays in one place on the heap and a Network hands over only the
    // pointer.
    mutable std::shared_mutex lock;  // shared to read, alone to add
};

// These four are defined here, below NetworkData, because destroying the data needs the complete
// type. A move leaves the source without data, and data_of refuses it from then on.
Network::Network() = default;
Network::Network(Network&&) noexcept = default;
Network& Network::operator=(Network&&) noexcept = default;
Network::~Network() = default;

// Does not return: callers rely on the throw to leave the function and go on as if the condition
// held.
static void bad_argument(const std::string& message) {
    throw std::invalid_argument(message);
}

// The CPUs the process may run on.
static int usable_threads() {
    cpu_set_t set;
    // The affinity mask counts only the CPUs granted to this process, so a run pinned to 2 of 16
    // CPUs gets 2. The call fails where the kernel's mask is larger than cpu_set_t, and the answer
    // is then 1.
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    return 1;
}

static int workers_of(const Work& work) {
    if (work.threads < 0)
        bad_argument("threads must be 0 (one per CPU) or more, not " + std::to_string(work.threads));
    // The CPU count is asked for on each call, so a change of affinity between two calls takes
    // effect.
    return worker_count(work.threads, usable_threads());
}

static const Poll* poll_of(const Work& work) {
    // The pointer leads into work itself, so it is good only as long as the caller's Work lives.
    // Null stands for no polling.
    return work.poll ? &work.poll : nullptr;
}

static Shape checked_shape(int width, int height, bool bias) {
    if (width < 1 || height < 1)
        bad_argument("width and height must be at least 1, not " + std::to_string(width) + " x " +
                     std::to_string(height));
    // Widened before multiplying, because two large ints overflow: 65536 x 65536 is 4294967296.
    // The limit counts the bias unit, so 127 x 129 = 16383 units passes without it and is refused
    // with it.
    const long long units = static_cast<long long>(width) * height + (bias ? 1 : 0);
    if (units > max_units)
        bad_argument("a picture of " + std::to_string(width) + " x " + std::to_string(height) +
                     (bias ? " with the bias unit" : "") + " has " + std::to_string(units) +
                     " units, more than the limit of 16383");
    // The narrowing loses nothing: width and height are at least 1, so neither exceeds their
    // product, which is at most 16383.
    return Shape{static_cast<int16_t>(units), static_cast<int16_t>(width), static_cast<int16_t>(height),
                 bias};
}

// Stops at the first bad element and names its index in the whole array, not within its picture; 0
// is refused like any other value. The caller must have made sure that count elements can be read.
static void check_cells(const int8_t* cells, size_t count, const char* what) {
    for (size_t i = 0; i < count; i++)
        if (cells[i] != 1 && cells[i] != -1)
            bad_argument(std::string(what) + " must hold +1 and -1 only; element " + std::to_string(i) +
                         " is " + std::to_string(cells[i]));
}

// The path as a C string, which a NUL byte would cut short.
static const char* path_of(const std::string& path) {
    if (path.find('\0') != std::string::npos)
        bad_argument("the path holds a NUL byte");
    // Borrowed from path, so the string must outlive the use of the pointer; the callers pass it
    // on within one expression.
    return path.c_str();
}

// Refuses a NaN or an infinity among count values; a matrix (units > 0) names
// the row and the column, anything else the element.
static void check_finite(const float* values, size_t count, size_t units, const char* what) {
    // With units = 4, element 6 is reported as [1, 2]: row 6 / 4, column 6 % 4.
    for (size_t i = 0; i < count; i++)
        if (!std::isfinite(values[i]))
            bad_argument(std::string(what) + " must be finite numbers; " +
                         (units > 0 ? "[" + std::to_string(i / units) + ", " + std::to_string(i % units) + "]"
                                    : "element " + std::to_string(i)) +
                         " is " + std::to_string(values[i]));
}

// Every call that needs the data comes through here first, so a moved-from network raises an error
// instead of dereferencing null. The reference is good for as long as the network keeps its data.
static const NetworkData& data_of(const Network& net) {
    if (!net.data)
        bad_argument("the network is empty (moved from)");
    return *net.data;
}

Patterns read_patterns(const std::string& path) {
    Shape shape{0, 0, 0, false};
    // The shape starts as zeros and is filled in by the loader, so it may be read only after this
    // call.
    const PatternTable table = load_patterns(path_of(path), shape, false);
    Patterns patterns;
    patterns.width = shape.width;
    patterns.height = shape.height;
    const size_t cells = static_cast<size_t>(shape.units);
    patterns.cells.reserve(table.records.size() * cells);
    // The cells go one pattern after another into a single array: pattern p starts at p * cells,
    // and its label is labels[p].
    for (const Pattern& pattern : table.records) {
        patterns.labels.push_back(pattern.label);
        for (size_t i = 0; i < cells; i++)
            patterns.cells.push_back(pattern.vector[i] > 0 ? 1 : -1);
    }
    return patterns;
}

std::vector<int8_t> read_seed(const std::string& path, int width, int height) {
    // Checked without a bias unit, so the result holds exactly width * height cells.
    const Shape shape = checked_shape(width, height, false);
    State state;
    // Every cell starts inactive, so whatever the reader does not set stays -1.
    state.values.assign(static_cast<size_t>(shape.units), -1);
    read_seed_file(state, path_of(path), shape);
    return std::vector<int8_t>(state.values.begin(), state.values.end());
}

// The pictures as the pattern table holds them: floats, the bias element +1.
static PatternTable table_of(const int8_t* cells, int count, const Shape& shape,
                             const std::vector<std::string>* labels, int first) {
    // This has to come before the casts to size_t, where a negative count would turn into a huge
    // one.
    if (count < 0)
        bad_argument("the number of patterns must not be negative");
    if (labels && labels->size() != static_cast<size_t>(count))
        bad_argument("there must be a label for each of the " + std::to_string(count) + " patterns, not " +
                     std::to_string(labels->size()));
    const size_t picture = static_cast<size_t>(shape.width) * static_cast<size_t>(shape.height);
    // All cells are checked before the table is allocated, so bad input costs no memory for
    // records.
    check_cells(cells, picture * static_cast<size_t>(count), "patterns");
    PatternTable table;
    table.records.resize(static_cast<size_t>(count));
    for (size_t p = 0; p < table.records.size(); p++) {
        Pattern& pattern = table.records[p];
        // Without labels the patterns are numbered on from those already recorded: with first = 5,
        // the next two are "6" and "7".
        pattern.label = labels ? (*labels)[p] : std::to_string(static_cast<size_t>(first) + p + 1);
        // Filling with +1 sets the bias element when there is one. The loop below overwrites only
        // the picture's cells, and the bias unit comes after them.
        pattern.vector.assign(static_cast<size_t>(shape.units), 1.0f);
        for (size_t i = 0; i < picture; i++)
            pattern.vector[i] = static_cast<float>(cells[p * picture + i]);
    }
    return table;
}

// The patterns' "ok" (true) and "FAILED" (false), from where recording stood.
static void note_stored(NetworkData& data, size_t from) {
    const Recording& recording = data.recording;
    // Under correlation every pattern counts as stored and the norms are not read, as that rule
    // keeps none. Under projection a norm of exactly 0 marks a pattern that failed. Starting at
    // from keeps the entries of earlier patterns from being appended twice.
    for (size_t i = from; i < static_cast<size_t>(recording.patterns); i++)
        data.stored.push_back(recording.correlation || recording.norms[i] != 0.0f);
}

// A network over its own data, the shape repeated in the public fields.
static Network network_of(std::unique_ptr<NetworkData> data) {
    Network net;
    net.units = data->shape.units;
    net.width = data->shape.width;
    net.height = data->shape.height;
    net.bias = data->shape.no_mirror;
    // Moved last, since the lines above still read the shape through data.
    net.data = std::move(data);
    return net;
}

// For weights that come without a recording: recorded stays false, so add refuses the network.
static Network network_of(const Shape& shape, WeightMatrix weights) {
    auto data = std::make_unique<NetworkData>();
    data->shape = shape;
    data->weights = std::move(weights);
    return network_of(std::move(data));
}

Network store(const int8_t* cells, int count, int width, int height, Rule rule, bool bias, const Work& work,
              FILE* report, const std::vector<std::string>* labels) {
    // The arguments are checked and the table is built before the weight matrix is allocated, so a
    // bad call fails early.
    const Shape shape = checked_shape(width, height, bias);
    const int workers = workers_of(work);
    const PatternTable table = table_of(cells, count, shape, labels, 0);
    auto data = std::make_unique<NetworkData>();
    data->shape = shape;
    data->recorded = true;
    // Set before add_patterns and note_stored, which both work from this recording.
    data->recording.correlation = rule == Rule::correlation;
    data->weights = zero_weights(shape, workers);
    add_patterns(data->weights, data->recording, table, workers, report, poll_of(work));
    note_stored(*data, 0);
    return network_of(std::move(data));
}

void add(Network& net, const int8_t* cells, int count, const Work& work, FILE* report,
         const std::vector<std::string>* labels) {
    // Tested ahead of the lock, so a network that cannot take patterns is refused without waiting
    // for running recalls.
    const NetworkData& checked = data_of(net);
    if (!checked.recorded)
        bad_argument(
            "patterns can be added only to a network made by store, not to one "
            "loaded or made from weights");
    NetworkData& data = *net.data;
    // Waits until the calls that hold the shared lock are done, and keeps new ones out until the
    // end. It comes before table_of because the count of recorded patterns, which numbers the new
    // labels, must not change in between.
    const std::unique_lock<std::shared_mutex> alone(data.lock);
    const int workers = workers_of(work);
    const PatternTable table = table_of(cells, count, data.shape, labels, data.recording.patterns);
    // A failure half-way (an interrupt among the rows) would leave the
    // matrix part-way: the network takes the new patterns whole or not at all.
    WeightMatrix weights{data.weights.units, data.weights.values};
    // Copied along with the matrix, since add_patterns changes both. For the length of the call
    // the network needs its weights twice, about 1 GiB more at 16383 units.
    Recording recording = data.recording;
    add_patterns(weights, recording, table, workers, report, poll_of(work));
    // The old count, taken before the recording is replaced: note_stored needs it to find the
    // first new pattern.
    const size_t from = static_cast<size_t>(data.recording.patterns);
    // The values are copied into the existing storage, not swapped or moved in, because pointers
    // handed out by weights() must stay valid.
    std::copy(weights.values.begin(), weights.values.end(), data.weights.values.begin());
    data.recording = std::move(recording);
    note_stored(data, from);
}

const float* weights(const Network& net) {
    // The pointer holds for the life of the data, also when the Network is moved, but add changes
    // the values behind it. No lock is taken, as one released on return would not cover the
    // caller's reading.
    return data_of(net).weights.values.data();
}

std::vector<bool> stored(const Network& net) {
    const NetworkData& data = data_of(net);
    const std::shared_lock<std::shared_mutex> reading(data.lock);
    // The copy is made before the lock is released, so the caller gets a list that a later add
    // does not touch.
    return data.stored;
}

bool can_add(const Network& net) {
    return data_of(net).recorded;
}

std::vector<float> residual_norms(const Network& net) {
    const NetworkData& data = data_of(net);
    const std::shared_lock<std::shared_mutex> reading(data.lock);
    // Empty for a network without a recording and for the correlation rule, which has no residuals
    // to measure.
    if (!data.recorded || data.recording.correlation)
        return {};
    return data.recording.norms;
}

void save(const Network& net, const std::string& path, const Work& work) {
    const NetworkData& data = data_of(net);
    const std::shared_lock<std::shared_mutex> reading(data.lock);
    // The shared lock is held until the file is written, so the weights saved are those before or
    // after an add, not a mixture.
    save_weights_as(data.weights, data.shape, path_of(path), workers_of(work), nullptr, {}, poll_of(work));
}

Network load(const std::string& path, const Work& work) {
    Shape shape{0, 0, 0, false};
    WeightMatrix weights =
        load_weights(path_of(path), shape, workers_of(work), weight_part_bytes, poll_of(work));
    // The shape is complete only once load_weights has returned, so the two calls cannot be joined
    // into one expression.
    return network_of(shape, std::move(weights));
}

Network from_weights(const float* values, int width, int height, bool bias) {
    const Shape shape = checked_shape(width, height, bias);
    // The caller's array must hold units * units floats, row after row, where units includes the
    // bias unit: a 2 x 2 picture with bias needs 25, not 16. They are copied, so the array may be
    // freed afterwards.
    const size_t size = static_cast<size_t>(shape.units) * static_cast<size_t>(shape.units);
    check_finite(values, size, static_cast<size_t>(shape.units), "the weights");
    WeightMatrix weights{shape.units, WeightValues(values, values + size)};
    return network_of(shape, std::move(weights));
}

NetworkParts parts_of(const Network& net) {
    const NetworkData& data = data_of(net);
    const std::shared_lock<std::shared_mutex> reading(data.lock);
    NetworkParts parts;
    parts.width = data.shape.width;
    parts.height = data.shape.height;
    parts.bias = data.shape.no_mirror;
    parts.weights.assign(data.weights.values.begin(), data.weights.values.end());
    parts.recorded = data.recorded;
    // Otherwise the recording's parts keep their defaults; from_parts insists on finding them
    // empty when recorded is false.
    if (data.recorded) {
        const Recording& recording = data.recording;
        parts.rule = recording.correlation ? Rule::correlation : Rule::projection;
        parts.patterns = recording.patterns;
        parts.residuals = recording.residuals;
        parts.norms = recording.norms;
        parts.diagonal = recording.diagonal;
    }
    return parts;
}

static void check_part(bool fits, const char* what) {
    if (!fits)
        bad_argument(std::string("the network's parts do not fit together: ") + what);
}

Network from_parts(const NetworkParts& parts) {
    const Shape shape = checked_shape(parts.width, parts.height, parts.bias);
    const size_t units = static_cast<size_t>(shape.units);
    // Sizes are checked before any contents are read or copied.
    check_part(parts.weights.size() == units * units, "weights of another size");
    check_finite(parts.weights.data(), parts.weights.size(), units, "the weights");
    const bool projection = parts.rule == Rule::projection;
    // Clamped so that a negative count does not wrap round in the cast; the checks below still
    // refuse it by its original value.
    const size_t patterns = static_cast<size_t>(std::max(parts.patterns, 0));
    if (parts.recorded) {
        check_part(parts.patterns >= 0, "a negative number of patterns");
        check_part(parts.diagonal.size() == units, "a diagonal of another size");
        // Projection keeps one residual row and one norm a pattern: 3 patterns of 10 units need 30
        // residuals and 3 norms. Correlation must have neither.
        check_part(parts.residuals.size() == (projection ? patterns * units : 0),
                   "residuals of another size");
        check_part(parts.norms.size() == (projection ? patterns : 0), "norms of another size");
    } else {
        check_part(
            parts.patterns == 0 && parts.residuals.empty() && parts.norms.empty() && parts.diagonal.empty(),
            "a recording without recorded patterns");
    }
    // Pointers in the list avoid copying the three vectors. With units given as 0, an error names
    // an element instead of a row and column.
    for (const std::vector<float>* values : {&parts.residuals, &parts.norms, &parts.diagonal})
        check_finite(values->data(), values->size(), 0, "the recording");
    auto data = std::make_unique<NetworkData>();
    data->shape = shape;
    data->weights = WeightMatrix{shape.units, WeightValues(parts.weights.begin(), parts.weights.end())};
    data->recorded = parts.recorded;
    if (parts.recorded) {
        data->recording.correlation = !projection;
        data->recording.patterns = parts.patterns;
        data->recording.residuals = parts.residuals;
        data->recording.norms = parts.norms;
        data->recording.diagonal = parts.diagonal;
        // The stored flags are not among the parts but are worked out again from the norms, so the
        // recording has to be filled in first.
        note_stored(*data, 0);
    }
    return network_of(std::move(data));
}

Random make_random(uint16_t seed) {
    // The unqualified seed_random is the program's own generator; only its state is carried over
    // into the library's Random.
    return Random{seed_random(seed).state};
}

int random_int(Random& random) {
    ::Random source{random.state};
    const int draw = ::random_int(source);
    // Without writing the state back, every call would repeat the same draw. The other calls that
    // take a Random copy it in and out in the same way.
    random.state = source.state;
    return draw;
}

std::vector<int16_t> initial_state(const Network& net, const int8_t* start, int noise, Random& random) {
    // No lock is needed: only the shape is read, and add leaves that alone.
    const NetworkData& data = data_of(net);
    if (noise < 0 || noise > 100)
        bad_argument("noise is a percentage, 0 to 100, not " + std::to_string(noise));
    const Shape& shape = data.shape;
    const size_t picture = static_cast<size_t>(shape.width) * static_cast<size_t>(shape.height);
    State state;
    // With a null start the picture stays wholly inactive. The bias unit, if any, also starts at
    // -1 here, and the state goes through finish_initial_state before it is returned.
    state.values.assign(static_cast<size_t>(shape.units), -1);
    if (start) {
        check_cells(start, picture, "the start");
        for (size_t i = 0; i < picture; i++)
            state.values[i] = start[i];
    }
    ::Random source{random.state};
    finish_initial_state(state, shape, noise, source);
    random.state = source.state;
    return state.values;
}

static void check_state(const NetworkData& data, const std::vector<int16_t>& units) {
    // The length is that of all units, bias unit included, not that of the picture.
    if (units.size() != static_cast<size_t>(data.shape.units))
        bad_argument("the state must have " + std::to_string(data.shape.units) + " units, not " +
                     std::to_string(units.size()));
    for (size_t i = 0; i < units.size(); i++)
        if (units[i] != 1 && units[i] != -1)
            bad_argument("the state must hold +1 and -1 only; unit " + std::to_string(i) + " is " +
                         std::to_string(units[i]));
}

// The state of a recall as the phases take it: the values, the order the identity.
static State run_state_of(const std::vector<int16_t>& state) {
    State run_state;
    run_state.values = state;
    run_state.order.resize(state.size());
    // Each run starts from the identity and not from an order left by an earlier one, so the same
    // state and the same Random give the same recall.
    for (size_t i = 0; i < state.size(); i++)
        run_state.order[i] = static_cast<int16_t>(i);
    return run_state;
}

long recall(const Network& net, std::vector<int16_t>& state, Random& random, const Work& work,
            const Observer& observe) {
    const NetworkData& data = data_of(net);
    // Held for the whole run, so the weights cannot change between passes. The observer runs under
    // it too and must not call add on the same network, which needs the lock alone.
    const std::shared_lock<std::shared_mutex> reading(data.lock);
    check_state(data, state);
    const int workers = workers_of(work);
    State run_state = run_state_of(state);
    ::Random source{random.state};
    long changes;
    try {
        changes = ::recall(data.weights, data.shape, run_state, source, observe, workers, poll_of(work));
    } catch (...) {
        // When the poll or the observer throws, the caller still gets the state reached and the
        // generator's position, and then the exception.
        random.state = source.state;
        state = run_state.values;
        throw;
    }
    random.state = source.state;
    state = run_state.values;
    return changes;
}

// The pictures of the overlaps, checked: count pictures of the network's cells.
static void check_pictures(const NetworkData& data, const int8_t* pictures, int count) {
    // A null pointer is accepted only with a count of 0, which asks for no overlaps.
    if (count < 0)
        bad_argument("the number of pictures must not be negative");
    if (count > 0 && !pictures)
        bad_argument("the pictures are missing");
    const size_t cells = static_cast<size_t>(data.shape.width) * static_cast<size_t>(data.shape.height);
    if (count > 0)
        check_cells(pictures, cells * static_cast<size_t>(count), "the pictures");
}

// A trajectory under way: every step's energy and overlaps as it is made.
struct Recorder {
    // The references belong to the running call, which also holds the lock on data; a Recorder
    // must not outlive it.
    const NetworkData& data;
    const int8_t* pictures;
    int count;
    int workers;
    const Work& work;
    const StepObserver& observe;
    Trajectory trajectory;

    void record(const int16_t* s) {
        trajectory.energies.push_back(::energy(data.weights, data.shape, s, workers, poll_of(work)));
        // The picture's cells only: the bias unit is part of the energy but not of the overlaps.
        const int cells = data.shape.width * data.shape.height;
        for (int p = 0; p < count; p++) {
            const int8_t* picture = pictures + static_cast<size_t>(p) * static_cast<size_t>(cells);
            long sum = 0;
            for (int i = 0; i < cells; i++)
                sum += s[i] * picture[i];
            // Ranges from -1 (the inverse picture) to 1 (the same picture): with 3 of 4 cells
            // equal the sum is 3 - 1 = 2 and the overlap 0.5. The overlaps lie flat, count values
            // a record.
            trajectory.overlaps.push_back(static_cast<double>(sum) / static_cast<double>(cells));
        }
    }

    void step(const std::vector<int32_t>& changed, const int16_t* s) {
        trajectory.steps++;
        // The units of all steps are joined into one list, and step_changes tells where to cut it:
        // steps changing {2, 5} and {1} give changed 2, 5, 1 and step_changes 2, 1.
        trajectory.changed.insert(trajectory.changed.end(), changed.begin(), changed.end());
        trajectory.step_changes.push_back(static_cast<long>(changed.size()));
        // Recorded before the observer is called, so this step's energy is worked out even if the
        // observer then throws.
        record(s);
        if (observe)
            observe(changed, s);
    }
};

Trajectory recall_synchronous(const Network& net, std::vector<int16_t>& state, const Work& work,
                              const int8_t* pictures, int count, const StepObserver& observe) {
    const NetworkData& data = data_of(net);
    const std::shared_lock<std::shared_mutex> reading(data.lock);
    check_state(data, state);
    check_pictures(data, pictures, count);
    const int workers = workers_of(work);
    State run_state = run_state_of(state);
    Recorder recorder{data, pictures, count, workers, work, observe, {}};
    // The start is recorded before the first step, so energies holds one entry more than there are
    // steps.
    recorder.record(run_state.values.data());
    try {
        recorder.trajectory.cycle = ::synchronous_recall(
            data.weights, data.shape, run_state,
            [&recorder](const std::vector<int32_t>& changed, const int16_t* s) { recorder.step(changed, s); },
            workers, poll_of(work));
    } catch (...) {
        // The state reached is handed back, but the trajectory so far is lost with the exception.
        state = run_state.values;
        throw;
    }
    state = run_state.values;
    // The move is spelled out because a member of a local object is not moved from on return by
    // itself; a plain return would copy the vectors.
    return std::move(recorder.trajectory);
}

Trajectory recall_stochastic(const Network& net, std::vector<int16_t>& state, double temperature, long sweeps,
                             Random& random, const Work& work, const int8_t* pictures, int count,
                             const StepObserver& observe) {
    const NetworkData& data = data_of(net);
    const std::shared_lock<std::shared_mutex> reading(data.lock);
    check_state(data, state);
    check_pictures(data, pictures, count);
    // Written as a negated comparison so that NaN, for which every comparison is false, is refused
    // as well; isfinite then catches infinity.
    if (!(temperature > 0.0) || !std::isfinite(temperature))
        bad_argument("the temperature must be a finite number above 0, not " + std::to_string(temperature));
    if (sweeps < 0)
        bad_argument("the sweeps must be 0 or more, not " + std::to_string(sweeps));
    const int workers = workers_of(work);
    State run_state = run_state_of(state);
    Recorder recorder{data, pictures, count, workers, work, observe, {}};
    recorder.record(run_state.values.data());
    ::Random source{random.state};
    try {
        ::stochastic_recall(
            data.weights, data.shape, run_state, temperature, sweeps, source,
            [&recorder](const std::vector<int32_t>& changed, const int16_t* s) { recorder.step(changed, s); },
            workers, poll_of(work));
    } catch (...) {
        // As in recall, both the generator and the state are handed back, so the caller can go on
        // from the point of the interruption.
        random.state = source.state;
        state = run_state.values;
        throw;
    }
    random.state = source.state;
    state = run_state.values;
    return std::move(recorder.trajectory);
}

float local_field(const Network& net, const int16_t* state, int unit) {
    const NetworkData& data = data_of(net);
    const std::shared_lock<std::shared_mutex> reading(data.lock);
    const int n = data.shape.units;
    if (unit < 0 || unit >= n)
        bad_argument("the unit must be 0 to " + std::to_string(n - 1) + ", not " + std::to_string(unit));
    // Only the unit is checked here: state must point to as many values as the network has units,
    // bias unit included.
    return kernel::local_field(data.weights.values.data(), n, state, unit);
}

float energy(const Network& net, const int16_t* state, const Work& work) {
    const int workers = workers_of(work);
    const NetworkData& data = data_of(net);
    const std::shared_lock<std::shared_mutex> reading(data.lock);
    return ::energy(data.weights, data.shape, state, workers, poll_of(work));
}

std::vector<float> step_energies(const Network& net, const int16_t* start, const int32_t* changed,
                                 size_t count, const Work& work) {
    const int workers = workers_of(work);
    const NetworkData& data = data_of(net);
    const std::shared_lock<std::shared_mutex> reading(data.lock);
    // The copy lets the pointer form go through the same check as the vectors; start must
    // therefore have all units readable. The length always fits, so only the values can fail.
    check_state(data, std::vector<int16_t>(start, start + data.shape.units));
    // Each index is checked before any energy is worked out, so a bad entry late in the list does
    // not waste a long run.
    for (size_t c = 0; c < count; c++)
        if (changed[c] < 0 || changed[c] >= data.shape.units)
            bad_argument("the units changed must be 0.." + std::to_string(data.shape.units - 1) +
                         "; change " + std::to_string(c) + " is of unit " + std::to_string(changed[c]));
    // One entry more than there are changes, so an empty list of changes still gives one energy.
    std::vector<float> energies(count + 1);
    ::step_energies(data.weights, data.shape, start, changed, count, energies.data(), workers, poll_of(work));
    return energies;
}

const char* version() {
    // A string literal, so the caller may keep the pointer and must not free it.
    return ENGRAM_VERSION;
}

}  // namespace engram
