"""What the examples share: where figures go and how they are drawn."""

import argparse
import pathlib

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def arguments(description, **extra):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--out", default=".", help="folder for the PNG figure (default: here)")
    for name, (default, text) in extra.items():
        parser.add_argument("--" + name.replace("_", "-"), type=type(default), default=default, help=text)
    return parser.parse_args()


def save(panels, title, path, columns=None, limits=(None, None)):
    """panels: (image, title, colour map or None) triples, drawn in one row
    (or `columns` per row) with their titles, the colour-mapped ones over one
    range of values (`limits`); writes a PNG to `path`."""
    columns = columns or len(panels)
    rows = (len(panels) + columns - 1) // columns
    fig, axes = plt.subplots(rows, columns, figsize=(4.2 * columns, 4.0 * rows), squeeze=False)
    for ax in axes.ravel():
        ax.axis("off")
    for ax, (image, text, cmap) in zip(axes.ravel(), panels):
        low, high = limits if cmap not in (None, "gray") else (None, None)
        shown = ax.imshow(image, cmap=cmap, interpolation="nearest", vmin=low, vmax=high)
        ax.set_title(text, fontsize=10)
        if cmap not in (None, "gray"):
            fig.colorbar(shown, ax=ax, fraction=0.046)
    fig.suptitle(title, fontsize=12)
    fig.tight_layout()
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=100)
    plt.close(fig)
    print(f"wrote {path}")
