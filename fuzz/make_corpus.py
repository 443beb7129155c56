#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets from the golden cases.

    python3 fuzz/make_corpus.py [tests/cases/*.case]

Every input file of a case goes to the corpus of the target its option names
(-p pattern, -w weights, -s seed), every weight file a case expects to be
written to the weights corpus, and every command line, with its file names
turned into the fixed files "pat", "wts" and "seed", to the command-line
corpus. Files are named by their content's hash, so rerunning adds only what
is new; inputs beyond the targets' caps are left out.
"""
import glob
import hashlib
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import golden  # noqa: E402

TARGETS = {"p": "pattern", "w": "weights", "s": "seed"}
FIXED = {"p": "pat", "w": "wts", "s": "seed"}
MAX_BYTES = 65536


def named_files(words):
    """(option letter, file name) for every file option of a command line."""
    found = []
    for i, word in enumerate(words):
        if word[:1] in "-/" and word[1:2] in TARGETS:
            if len(word) > 2:
                found.append((word[1], word[2:], i, True))
            elif i + 1 < len(words):
                found.append((word[1], words[i + 1], i + 1, False))
    return found


def add(corpus, target, data):
    if len(data) > MAX_BYTES:
        return
    folder = os.path.join(corpus, target)
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, hashlib.sha1(data).hexdigest()[:16])
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write(data)


def main():
    paths = sys.argv[1:] or sorted(glob.glob(os.path.join(HERE, "..", "tests", "cases", "*.case")))
    corpus = os.path.join(HERE, "corpus")
    for path in paths:
        for case in golden.parse_cases(path):
            inputs = {name: content for name, kind, content in case.inputs if kind == "file"}
            words = list(case.words)
            for letter, name, index, attached in named_files(case.words):
                if name in inputs:
                    add(corpus, TARGETS[letter], inputs[name])
                words[index] = ("-" + letter + FIXED[letter]) if attached else FIXED[letter]
            if case.files.get("_weights.hop"):
                add(corpus, "weights", case.files["_weights.hop"])
            add(corpus, "command_line", "\n".join([case.argv0] + words).encode("utf-8", "surrogateescape"))
    for target in ("pattern", "weights", "seed", "command_line"):
        print(f"{target}: {len(os.listdir(os.path.join(corpus, target)))} files")


if __name__ == "__main__":
    sys.exit(main())
