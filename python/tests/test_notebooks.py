"""The gallery of notebooks/ runs: every notebook executes on a fresh
kernel without an error (Debian's python3-nbclient and python3-ipykernel)
and shows its figures, whose renders docs/notebooks/ keeps; the notebooks
are kept without outputs, so that what they show comes from a run."""

import json
import sys

import pytest

from conftest import ROOT

sys.path.insert(0, str(ROOT / "notebooks"))
import render  # noqa: E402

NOTEBOOKS = render.notebooks()


def test_the_gallery_is_there():
    assert [p.stem for p in NOTEBOOKS] == ["01-first-recall", "02-correlation-vs-projection", "03-capacity",
                                           "04-basins", "05-two-cycles", "06-temperature"]


@pytest.mark.parametrize("path", NOTEBOOKS, ids=[p.stem for p in NOTEBOOKS])
def test_a_notebook_runs_and_shows_its_figures(path):
    pytest.importorskip("nbclient", reason="python3-nbclient is missing (make test installs it)")
    pytest.importorskip("ipykernel", reason="python3-ipykernel is missing (make test installs it)")
    kept = json.loads(path.read_text())
    for cell in kept["cells"]:
        if cell["cell_type"] == "code":
            assert cell["outputs"] == [] and cell["execution_count"] is None, "a notebook is kept without outputs"
    shown = render.figures(render.execute(path))
    rendered = sorted((ROOT / "docs" / "notebooks").glob(f"{path.stem}-*.png"))
    assert shown and len(rendered) == len(shown), "notebooks/render.py --figures docs/notebooks renders them"
