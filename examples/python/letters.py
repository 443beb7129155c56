#!/usr/bin/env python3
"""engram from Python: store the letters, recall the E from a noisy copy with
the energy at every step, and repeat a run exactly from its seed.

    make python && .venv/bin/python examples/python/letters.py

Nothing is written to disk.
"""

from pathlib import Path

import engram


def show(picture):
    """A picture as the program shows it: '@' active, '.' inactive."""
    return "\n".join("".join("@" if cell > 0 else "." for cell in row) for row in picture)


# Store: the six letters of letters.txt, by projection recording (the default).
patterns = engram.read_patterns(Path(__file__).resolve().parent.parent / "letters.txt")
net = engram.store(patterns)
print(f"stored {len(patterns.labels)} letters in {net.units} units:", patterns.labels)

# Recall: the E with a quarter of its cells flipped, the energy after every change.
random = engram.Random(2026)
start = engram.initial_state(net, "E", noise=25, random=random)
print(f"\nstart, energy {engram.energy(net, start):f}\n{show(start)}")
for step, (unit, state, energy) in enumerate(engram.recall_steps(net, start, random=random, energies=True), 1):
    print(f"change {step:2}: unit {unit:2} (row {unit // net.width}, column {unit % net.width}), "
          f"energy {energy:f}")
print(f"\nthe end:\n{show(state)}")

# A seeded repeat: the same seed draws the same noise and the same update
# orders, so the run is the same change for change. The program makes this
# run too: engram -p letters.txt -t E -n 25 with ENGRAM_SEED=2026, or with
# its clock at any second T where T mod 65536 = 2026.
def run(seed):
    random = engram.Random(seed)
    start = engram.initial_state(net, "E", noise=25, random=random)
    return engram.recall(net, start, random=random)


one, two = run(2026), run(2026)
print("\nthe same run again:", one.changed.tolist() == two.changed.tolist(),
      "| another seed:", run(7).changes, "changes, not", one.changes)
