// engram as a library: a discrete Hopfield network on black-and-white
// pictures, with the program's exact bits. Value types and free functions;
// nothing here exits, installs a new-handler, changes a signal mask or
// writes anywhere but to a stream or callback it is given.
//
// Failures are exceptions: engram::Error (and its two subclasses, FileError
// and DoesNotSettle, in engram/errors.h) with the program's message text,
// std::bad_alloc when memory runs out.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engram/errors.h"

namespace engram {

constexpr int max_units = 16383;  // the program's limit: one weight row in a 65,535-byte block

// What the calls below share: threads and an interrupt poll.
struct Work {
    int threads = 0;             // 1..64, or 0 for one per CPU the process may use
    std::function<void()> poll;  // called on the calling thread between blocks of work; may throw
};

// The pictures of a pattern file.
struct Patterns {
    int width = 0;                    // cells a row, >= 1
    int height = 0;                   // rows, >= 1
    std::vector<std::string> labels;  // one a picture, in file order
    std::vector<int8_t> cells;        // labels.size() x height x width, +1 active, -1 inactive
};

// Reads a pattern file as the program's -p does (without a weight file). A
// path here and below is the name as given, without a NUL byte.
Patterns read_patterns(const std::string& path);

// The picture rows of a seed file (-s) for a picture of width x height:
// height x width cells of +1 and -1.
std::vector<int8_t> read_seed(const std::string& path, int width, int height);

enum class Rule { projection, correlation };

struct NetworkData;  // the weights and what storing keeps for adding patterns

// A network: its shape and weights. Moves, but does not copy.
struct Network {
    Network();
    Network(Network&&) noexcept;
    Network& operator=(Network&&) noexcept;
    ~Network();
    int units = 0;  // width x height, plus the bias unit (last) when bias is set
    int width = 0;
    int height = 0;
    bool bias = false;  // no-mirror mode: the last unit is held at +1
    std::unique_ptr<NetworkData> data;
};

const float* weights(const Network& net);      // units x units, row-major, W[k][l] at k * units + l
std::vector<bool> stored(const Network& net);  // per pattern stored: false where "FAILED"
bool can_add(const Network& net);              // stored here, so patterns can be added

// Everything a network holds, as plain values: what a copy or a pickle of it
// is made of. The recording is what a network made by store keeps for add.
struct NetworkParts {
    int width = 0;
    int height = 0;
    bool bias = false;
    std::vector<float> weights;    // units x units, row-major, the diagonal cleared
    bool recorded = false;         // made by store: it takes more patterns; else the rest is empty
    Rule rule = Rule::projection;  // the recording's rule
    int patterns = 0;              // the patterns recorded
    std::vector<float> residuals;  // projection: units floats a pattern, in order; correlation: none
    std::vector<float> norms;      // projection: each residual's squared norm, 0.0 where "FAILED"
    std::vector<float> diagonal;   // units floats: the diagonal as the patterns left it
};
NetworkParts parts_of(const Network& net);
// The network of parts_of, bit for bit; parts that do not fit together (sizes,
// a weight that is no finite number) are refused.
Network from_parts(const NetworkParts& parts);

// Projection recording's squared norm of each stored picture's residual:
// what the picture held that the pictures before it did not. 0.0 where
// "FAILED"; a picture unlike any before it has up to units. A picture that
// is one of the earlier ones, or a combination of them, leaves a residual of
// rounding alone, tiny but not 0: it is reported "ok" and adds only that
// rounding to the weights. Empty for correlation recording and for networks
// not made by store.
std::vector<float> residual_norms(const Network& net);

// Stores count pictures of width x height cells (+1 or -1, row-major, one
// picture after another) as the program does, the report ("Storing patterns:
// ...", "ok", "FAILED", ".") written to report when it is given, flushed as
// the program flushes it, naming each picture by its label (when labels are
// given, count of them) or by its number from 1. bias adds the bias unit (-m).
Network store(const int8_t* cells, int count, int width, int height, Rule rule, bool bias, const Work& work,
              FILE* report = nullptr, const std::vector<std::string>* labels = nullptr);

// Adds count more pictures to a network made by store: the same weights, bit
// for bit, as storing all of them at once. A failure leaves net as it was:
// the new weights are worked out in a copy of the matrix, then copied back.
void add(Network& net, const int8_t* cells, int count, const Work& work, FILE* report = nullptr,
         const std::vector<std::string>* labels = nullptr);

// Writes the program's weight file to path, byte for byte; a failed save leaves
// no file behind but the one there was.
void save(const Network& net, const std::string& path, const Work& work);

// Reads a weight file as the program's -w does.
Network load(const std::string& path, const Work& work);

// A network of any weights: units x units finite floats, row-major.
Network from_weights(const float* values, int width, int height, bool bias);

// The program's random source: seed 0..65535, the clock's low 16 bits.
struct Random {
    uint32_t state = 0;
};
Random make_random(uint16_t seed);
int random_int(Random& random);  // the next draw, 0..32767

// The initial state from start (width x height cells of +1 and -1, or null
// for every unit inactive), with noise percent of the units flipped by draws
// from random exactly as -n does, and the bias unit at +1.
std::vector<int16_t> initial_state(const Network& net, const int8_t* start, int noise, Random& random);

// Called after every change of recall: the unit changed and the state after it.
using Observer = std::function<void(int unit, const int16_t* state)>;

// Recalls from state (units entries, changed in place) until a whole scan
// changes nothing; returns the number of changes. Throws DoesNotSettle past
// 10 x units changes.
long recall(const Network& net, std::vector<int16_t>& state, Random& random, const Work& work,
            const Observer& observe = {});

// Called after every step of recall_synchronous and recall_stochastic: the
// units the step changed, in the order its rule gives, and the state after it.
using StepObserver = std::function<void(const std::vector<int32_t>& changed, const int16_t* state)>;

// What a synchronous or stochastic recall went through, step by step.
struct Trajectory {
    long steps = 0;                  // steps made: synchronous steps that changed a unit, or sweeps
    int cycle = 0;                   // synchronous: 0 settled, 2 a two-cycle, k a cycle of k states; else 0
    std::vector<int32_t> changed;    // the units changed, step after step
    std::vector<long> step_changes;  // steps entries: how many of changed each step made
    std::vector<float> energies;     // steps + 1: energy() of the start and of the state after each step
    std::vector<double> overlaps;    // (steps + 1) x count, row-major: per state and picture p, the sum
                                     // of s[i] p[i] over the picture's cells divided by their number
};

// Synchronous recall from state (changed in place): every unit takes the
// state the sign of its local field (the program's sum) gives it in the same
// state, a zero field leaving it as it is, all at once; in no-mirror mode a
// bias unit turned off turns every unit over, as in recall. It ends when a
// step would change nothing (cycle 0), or when a step comes back to the
// state two steps before (cycle 2: the last two states alternate), or to
// another earlier state (cycle k, more than 2 only on weights whose two
// triangles differ). It draws no random numbers. Throws DoesNotSettle (the
// state before the step) when a step would pass 10 x units changes in all.
// pictures: count pictures of width x height cells (+1 or -1), for the overlaps.
Trajectory recall_synchronous(const Network& net, std::vector<int16_t>& state, const Work& work,
                              const int8_t* pictures = nullptr, int count = 0,
                              const StepObserver& observe = {});

// `sweeps` sweeps of Glauber's stochastic units at temperature T (above 0,
// finite): a unit takes +1 with probability 1 / (1 + e^(-2h/T)) for its local
// field h (the program's sum), else -1. A sweep shuffles the update order as
// a pass of recall does (units - 1 draws from random, the order going on from
// the last sweep's, the identity at first), then visits every unit in that
// order with two draws each, r1 then r2, and takes +1 when 2h/T, worked out
// in the extended type, exceeds ln((2K + 1) / (2^31 - 2K - 1)) for
// K = 32768 r1 + r2, itself worked out by fixed arithmetic steps: the same
// seed gives the same run on every machine. A change applies at once; a bias
// unit turned off turns every unit over. Every sweep is a step.
Trajectory recall_stochastic(const Network& net, std::vector<int16_t>& state, double temperature, long sweeps,
                             Random& random, const Work& work, const int8_t* pictures = nullptr,
                             int count = 0, const StepObserver& observe = {});
// The local field of unit for state (units entries): the sum of
// state[j] * W[j][unit] over j ascending in single precision, the value whose
// sign recall's rule takes (above 0 the unit turns active, below 0 inactive,
// at 0 it stays). The bias unit's field decides whether the picture inverts.
float local_field(const Network& net, const int16_t* state, int unit);

// The energy the program prints for state: -1/2 s^T W s over the picture
// units, as its single-precision running sum gives it (the same bits at any
// thread count; networks below 3,072 units take one thread).
float energy(const Network& net, const int16_t* state, const Work& work = {});

// The energy of start (units states) and of every state that the changes
// make from it, as recall makes them (the units its observer is given, in
// order: each negated, a change of the bias unit then negating every state),
// each with the bits energy() gives that state: count + 1 energies, the
// first start's. The times are split among up to 8 threads (work.threads),
// each reading the matrix once however many its changes: about what the
// recall that made them costs.
std::vector<float> step_energies(const Network& net, const int16_t* start, const int32_t* changed,
                                 size_t count, const Work& work = {});

// The project's version, "MAJOR.MINOR.PATCH".
const char* version();

}  // namespace engram
