#!/usr/bin/env python3
"""Checks the shape of the code that no compiler checks:

- the core objects define no writable data but the program name and the
  reserve block (nm: no other symbol in .data or .bss);
- the modules (a header with its .cpp) depend on each other in no loop, by
  their #include lines. The public headers (include/engram/NAME.h, included
  as "engram/NAME.h") are modules of their name: the library's facade,
  engram/engram.h, is one module with src/engram.cpp, which calls every
  phase, so a phase that included it would close a loop; the error classes,
  engram/errors.h, are a module of their own beneath every phase.

    tests/structure.py --source src --public include/engram --objects "a.o;b.o;..."
"""
import argparse
import os
import re
import subprocess
import sys

ALLOWED_WRITABLE = ("program_name_text", "reserve_block")
WRITABLE_TYPES = set("bBdDgGsSvV")
# Tables the compiler makes, written once by the loader, then read only.
READ_ONLY_AFTER_RELOCATION = ("vtable for ", "typeinfo for ", "typeinfo name for ", "VTT for ",
                              "construction vtable for ")
# Instrumentation of the sanitizer build, not the program's own state.
INSTRUMENTATION = re.compile(r"^(_+asan|_+ubsan|_+odr_asan|\.L|__sancov|__tsan|DW\.ref\.)")


def writable_symbols(objects):
    found = []
    for obj in objects:
        out = subprocess.run(["nm", "--defined-only", obj], capture_output=True, text=True,
                             check=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if len(parts) < 3 or parts[1] not in WRITABLE_TYPES:
                continue
            name = parts[2]
            demangled = subprocess.run(["c++filt", name], capture_output=True, text=True).stdout.strip()
            if (INSTRUMENTATION.match(name) or demangled.startswith(READ_ONLY_AFTER_RELOCATION)
                    or any(a in demangled for a in ALLOWED_WRITABLE)):
                continue
            found.append(f"{os.path.basename(obj)}: {parts[1]} {demangled}")
    return found


PUBLIC_PREFIX = "engram/"


def module_graph(source, public=None):
    """module -> the modules its files include; a module is a path without its
    extension, relative to source or, for the public headers, to public."""
    graph = {}
    for root in (source, public):
        if root is None:
            continue
        for folder, _, names in os.walk(root):
            for name in names:
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(folder, name)
                module = os.path.splitext(os.path.relpath(path, root))[0]
                targets = graph.setdefault(module, set())
                for line in open(path, encoding="utf-8"):
                    match = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                    if match:
                        included = os.path.splitext(match.group(1))[0]
                        if public is not None and included.startswith(PUBLIC_PREFIX):
                            included = included[len(PUBLIC_PREFIX):]
                        if included != module:
                            targets.add(included)
    return graph


def find_loop(graph):
    state = {}

    def visit(node, path):
        state[node] = "open"
        for target in sorted(graph.get(node, ())):
            if state.get(target) == "open":
                return path[path.index(target):] + [target] if target in path else [node, target]
            if target not in state:
                loop = visit(target, path + [target])
                if loop:
                    return loop
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            loop = visit(node, [node])
            if loop:
                return loop
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--public", help="the public headers' folder (include/engram)")
    parser.add_argument("--objects", required=True, help="object files, separated by ';'")
    args = parser.parse_args()
    failed = 0
    symbols = writable_symbols([o for o in args.objects.split(";") if o])
    for symbol in symbols:
        print(f"FAIL writable data: {symbol}")
    failed += bool(symbols)
    loop = find_loop(module_graph(args.source, args.public))
    if loop:
        print("FAIL modules include each other in a loop: " + " -> ".join(loop))
        failed += 1
    print(f"{2 - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
