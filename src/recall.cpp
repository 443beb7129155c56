// Recall: asynchronous updates in a freshly shuffled order until a whole
// scan changes no unit; and the energy of a state.
#include <cstdio>
#include <unordered_map>

#include "display.h"
#include "kernels/kernels.h"
#include "network.h"

// The plain definition: h = sum over j ascending of state[j] * W[j][u], a
// float running sum over the column of u.
float local_field(int u) {
    float h = 0.0f;
    for (int j = 0; j < network.units; j++)
        h = static_cast<float>(Extended(network.state[j]) * Extended(network.weights[j][u]) +
                               Extended(h));
    return h;
}

static void shuffle_order() {
    int16_t* order = network.order;
    for (int k = network.units - 1; k >= 1; k--) {
        int j = random_int() % (k + 1);
        int16_t swapped = order[j];
        order[j] = order[k];
        order[k] = swapped;
    }
}

// A recall on weights whose triangles differ can cycle for ever. Every state
// reached is fingerprinted (a Zobrist hash, updated per change); a state seen
// for the 1001st time ends the run.
constexpr unsigned max_recurrences = 1000;

struct CycleGuard {
    uint64_t* keys;     // one random key per unit
    uint64_t all_keys;  // XOR of every key: the change of a whole inversion
    uint64_t hash;      // XOR of the keys of the active units
    std::unordered_map<uint64_t, unsigned> seen;
};

static uint64_t next_key(uint64_t& seed) {
    uint64_t z = (seed += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

static void start_guard(CycleGuard& guard) {
    const int n = network.units;
    guard.keys = static_cast<uint64_t*>(allocate_block(sizeof(uint64_t) * static_cast<size_t>(n)));
    uint64_t seed = 0;
    guard.all_keys = guard.hash = 0;
    for (int i = 0; i < n; i++) {
        guard.keys[i] = next_key(seed);
        guard.all_keys ^= guard.keys[i];
        if (network.state[i] > 0)
            guard.hash ^= guard.keys[i];
    }
    guard.seen[guard.hash] = 1;
}

static void note_state(CycleGuard& guard) {
    if (++guard.seen[guard.hash] > max_recurrences) {
        end_display();
        fflush(stdout);
        fatal_error("Recall does not settle: a state recurred %u times", max_recurrences);
    }
}

// The scan takes each unit's next state from the field tracker, which gives
// what the sign rule on local_field(u) gives.
void recall() {
    const int n = network.units;
    int16_t* state = network.state;
    CycleGuard guard;
    start_guard(guard);
    start_field_tracker();
    bool changed;
    do {
        changed = false;
        shuffle_order();
        for (int p = 0; p < n && !changed; p++) {
            const int u = network.order[p];
            const int16_t next = tracked_next_state(u);
            if (next == state[u])
                continue;
            state[u] = next;
            track_unit_change(u);
            guard.hash ^= guard.keys[u];
            changed = true;
            if (network.no_mirror && u == n - 1) {
                for (int i = 0; i < n; i++)
                    state[i] = static_cast<int16_t>(-state[i]);
                track_inversion();
                guard.hash ^= guard.all_keys;
            }
            show_state();
            note_state(guard);
        }
    } while (changed);
}

// The plain definition of the energy sum, over the picture units only.
float energy_sum_plain(int m) {
    const int16_t* s = network.state;
    float sum = 0.0f;
    for (int i = 0; i < m; i++)
        for (int j = 0; j < m; j++)
            sum = static_cast<float>(Extended(s[i]) * Extended(network.weights[i][j]) * Extended(s[j]) +
                                     Extended(sum));
    return sum;
}

void print_energy() {
    const int m = network.no_mirror ? network.units - 1 : network.units;
    const float energy = static_cast<float>(Extended(energy_sum(m)) * Extended(-0.5));
    printf("%f\n\n", static_cast<double>(energy));
}
