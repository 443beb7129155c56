#!/usr/bin/python3
"""Executes the gallery's notebooks (Debian's python3-nbclient and
python3-ipykernel), each in its own folder with a fresh kernel, and with
--figures DIR writes every figure each shows to DIR/NAME-K.png, K from 1:
the rendered figures kept in docs/notebooks/. The notebooks themselves are
kept without outputs.

    notebooks/render.py --figures docs/notebooks            # all of them
    notebooks/render.py notebooks/05-two-cycles.ipynb       # one, only run
"""

import argparse
import base64
import os
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent


def notebooks():
    return sorted(HERE.glob("*.ipynb"))


def execute(path, timeout=600):
    """The notebook at path, executed: a cell that raises raises
    nbclient's CellExecutionError with its traceback."""
    import nbclient
    import nbformat
    # the kernel's debugger need not check frozen modules, nor say so
    os.environ.setdefault("PYDEVD_DISABLE_FILE_VALIDATION", "1")
    book = nbformat.read(str(path), as_version=4)
    nbclient.NotebookClient(book, timeout=timeout, kernel_name="python3",
                            resources={"metadata": {"path": str(Path(path).parent)}}).execute()
    return book


def figures(book):
    """The PNG images the executed notebook shows, in order."""
    return [base64.b64decode(output["data"]["image/png"])
            for cell in book.cells if cell.cell_type == "code"
            for output in cell.get("outputs", []) if "image/png" in output.get("data", {})]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("paths", nargs="*", type=Path, help="notebooks; default every one of this folder")
    parser.add_argument("--figures", type=Path, default=None, help="write the figures to this folder")
    args = parser.parse_args()
    for path in args.paths or notebooks():
        book = execute(path)
        shown = figures(book)
        if args.figures:
            args.figures.mkdir(parents=True, exist_ok=True)
            for old in args.figures.glob(f"{path.stem}-*.png"):
                old.unlink()
            for k, png in enumerate(shown, 1):
                (args.figures / f"{path.stem}-{k}.png").write_bytes(png)
        print(f"{path.name}: ran, {len(shown)} figures", file=sys.stderr)


if __name__ == "__main__":
    main()
