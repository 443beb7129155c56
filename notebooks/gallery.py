"""What the notebooks share: the engram module (from the interpreter's path,
or else from the checkout's .venv that make python fills), the example
files, and pictures drawn as engram shows them (dark: active)."""

import sys
from pathlib import Path

import matplotlib.pyplot as plt

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
sys.path.insert(0, str(ROOT / "tools"))
import engram_io  # noqa: E402

engram = engram_io.engram_module()
from engram import studies  # noqa: E402,F401


def show(ax, picture, title=None):
    """One picture on ax: +1 dark, -1 light, no ticks."""
    ax.imshow(picture, cmap="gray_r", vmin=-1, vmax=1, interpolation="nearest")
    ax.set_xticks([])
    ax.set_yticks([])
    if title is not None:
        ax.set_title(title, fontsize=9)


def show_row(pictures, titles=None, size=1.3):
    """Pictures side by side in a figure of their own."""
    fig, axes = plt.subplots(1, len(pictures), figsize=(size * len(pictures), size * 1.25), squeeze=False)
    for k, (ax, picture) in enumerate(zip(axes[0], pictures)):
        show(ax, picture, None if titles is None else titles[k])
    fig.tight_layout()
    return fig
