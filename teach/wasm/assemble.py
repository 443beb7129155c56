#!/usr/bin/env python3
"""Writes the teaching page as a folder that needs no server: the page's own
files, the engine built to WebAssembly (engram-engine.js, the module inside
it) and the example pattern files as a script (examples.js), so that the
page works opened as a file and from any static web host.

    teach/wasm/assemble.py ENGINE_JS OUT_FOLDER
"""
import json
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
PAGE = ("index.html", "style.css", "engine.js", "share.js", "export.js", "app.js")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1].strip())
    engine, out = sys.argv[1:]
    os.makedirs(out, exist_ok=True)
    for name in PAGE:
        shutil.copyfile(os.path.join(ROOT, "teach", "page", name), os.path.join(out, name))
    shutil.copyfile(engine, os.path.join(out, "engram-engine.js"))
    folder = os.path.join(ROOT, "examples")
    examples = []
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if name.endswith(".txt") and os.path.isfile(path):
            with open(path, encoding="utf-8", errors="replace", newline="") as text:
                examples.append({"name": name, "text": text.read()})
    with open(os.path.join(out, "examples.js"), "w", encoding="utf-8") as script:
        script.write("// The example pattern files of engram's examples/ folder, as they are.\n")
        script.write("'use strict';\nvar ENGRAM_EXAMPLES = ")
        json.dump(examples, script, ensure_ascii=True, indent=0)
        script.write(";\n")


if __name__ == "__main__":
    main()
