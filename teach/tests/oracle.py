"""What the engram module itself says of a run, for the browser tests to hold
the page against: reads a run as JSON on standard input, writes its results as
JSON on standard output. Written apart from the server's engine.py, straight
on the module's documented names.

    {"width", "height", "pictures": [{"label", "rows"}], "rule", "bias",
     "start": rows, "noise", "seed"}
 -> {"stored", "residuals", "start", "changed", "fields", "states", "energies", "settled", "message"}
    and, with "weights": true in the run, the weight matrix as rows of floats
    (with "weight_bytes": true, as its little-endian float32 bytes in base64).
A list of runs gives the list of their answers; {"texts": [floats]} gives
each float as the program prints an energy, "%f".
"""
import base64
import json
import sys

import numpy

import engram


def cells(rows):
    return numpy.array([[1 if c == "+" else -1 for c in row] for row in rows], dtype=numpy.int8)


def rows(state):
    return ["".join("+" if v > 0 else "-" for v in row) for row in state]


def answer(run):
    if "texts" in run:
        return ["%f" % value for value in run["texts"]]
    pictures = numpy.array([cells(p["rows"]) for p in run["pictures"]], dtype=numpy.int8)
    net = engram.store(pictures, rule=run["rule"], bias=run["bias"])
    source = engram.Random(run["seed"])
    state = engram.initial_state(net, cells(run["start"]), noise=run["noise"], random=source)
    result = {"stored": [bool(s) for s in net.stored], "residuals": [float(r) for r in net.residuals],
              "start": rows(state), "changed": [], "fields": [],
              "states": [rows(state)], "energies": ["%f" % engram.energy(net, state)],
              "settled": True, "message": None}
    if run.get("weights"):
        result["weights"] = [[float(w) for w in row] for row in net.weights]
    if run.get("weight_bytes"):
        data = numpy.ascontiguousarray(net.weights, dtype="<f4").tobytes()
        result["weight_bytes"] = base64.b64encode(data).decode("ascii")
    try:
        before = state
        for unit, after in engram.recall_steps(net, state, random=source):
            result["changed"].append(int(unit))
            result["fields"].append(engram.local_field(net, before, int(unit)))
            before = after.copy()
            result["states"].append(rows(after))
            result["energies"].append("%f" % engram.energy(net, after))
    except engram.DoesNotSettle as error:
        result["settled"] = False
        result["message"] = str(error)
    return result


def main():
    run = json.load(sys.stdin)
    json.dump([answer(r) for r in run] if isinstance(run, list) else answer(run), sys.stdout)


if __name__ == "__main__":
    main()
