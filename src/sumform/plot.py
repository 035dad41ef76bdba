"""Pictures of measured peaks against candidates' isotope patterns (matplotlib,
imported only here, when a picture is asked for)."""

from __future__ import annotations

import bisect
import math
import os
from typing import TYPE_CHECKING

from .errors import SumformError

if TYPE_CHECKING:
    from collections.abc import Sequence
    from typing import Any, Optional

    from .candidate import Candidate
    from .msms import Msms
    from .scoring import Peaks

# Inches and dots per inch of a saved picture: 1200 x 750 pixels, and
# 1200 x 1350 with the MS/MS panel below the isotope panel.
FIGURE_SIZE = (8.0, 5.0)
TWO_PANEL_SIZE = (8.0, 9.0)
DPI = 150
# The file types a picture is saved as, by the suffix of its name.
FORMATS = {".png": "png", ".svg": "svg", ".pdf": "pdf"}

# A measured peak takes the error of the candidate's nearest predicted peak
# within this many u; farther, it is unexplained.
_MATCH = 0.02
# MS/MS peaks this close (ppm) to a fragment's m/z were merged into it: they
# are explained too (the widest merging, Q-TOF's resolving power of 20000).
_MERGED_PPM = 50.0
# Points of the fragment formulas' labels.
_LABEL_POINTS = 7.0
# Peaks below this % of the highest get no label: their labels would crowd
# the stronger ones'.
_LABELLED_ABOVE = 2.0


def _pyplot() -> Any:
    try:
        import matplotlib
    except ImportError:
        raise ImportError("plotting needs matplotlib (Debian: python3-matplotlib)") from None
    # No display is needed to render a file.
    if matplotlib.get_backend().lower() not in ("agg", "module://matplotlib_inline.backend_inline"):
        matplotlib.use("Agg", force=True)
    import matplotlib.pyplot as pyplot

    return pyplot


def file_format(path: str) -> str:
    """The file type of a picture named ``path``, from its suffix (any case);
    ``ValueError`` for another suffix, before anything is drawn.

    >>> file_format("best.svg"), file_format("R.PDF")
    ('svg', 'pdf')
    """
    suffix = os.path.splitext(os.fspath(path))[1].lower()
    if suffix not in FORMATS:
        raise SumformError(f"cannot tell the picture's file type from {str(path)!r}: "
                           f"name it {', '.join('*' + s for s in FORMATS)}", os.fspath(path))
    return FORMATS[suffix]


def _label(candidate: Candidate) -> str:
    ion = "" if candidate.adduct is None else f" {candidate.adduct}"
    if candidate.score is None:
        score = ""
    elif math.isfinite(candidate.score):
        score = f", score {candidate.score:.1f}"
    else:
        score = ", not scored"
    return f"{candidate.formula}{ion}: {candidate.ppm:+.2f} ppm{score}"


def peak_errors(measured: Sequence[tuple[float, float]],
                pattern: Sequence[tuple[float, float]]) -> list[Optional[float]]:
    """Per measured peak, the ppm error (measured - predicted) of the
    nearest predicted peak within 0.02 u, or None.

    >>> peak_errors([(100.0, 100.0), (101.0001, 5.0), (101.5, 1.0)], [(100.0, 100.0), (101.0, 5.0)])
    [0.0, 0.99..., None]
    """
    errors: list[Optional[float]] = []
    for mz, _ in measured:
        nearest = min(pattern, key=lambda peak: abs(peak[0] - mz), default=None)
        if nearest is None or abs(nearest[0] - mz) > _MATCH:
            errors.append(None)
        else:
            errors.append((mz - nearest[0]) / nearest[0] * 1e6)
    return errors


def plot_candidates(candidates: Sequence[Candidate], peaks: Optional[Peaks] = None, path: Optional[str] = None,
                    resolution: Optional[float] = None, title: Optional[str] = None,
                    msms: Optional[Msms] = None) -> Any:
    """A figure of the measured ``peaks`` (black, upwards, as % of the
    highest, each labelled with its m/z and the first candidate's per-peak
    error in ppm) against the isotope patterns of ``candidates`` (coloured
    sticks mirrored below the axis at their own m/z), each labelled with
    formula, ppm and score; saved to ``path`` when given, as the suffix of
    its name says (``.png`` of 1200 x 750 pixels, ``.svg``, ``.pdf``;
    ``ValueError`` for another). Returns the matplotlib Figure.

    With ``msms`` (the MS/MS peaks the candidates were scored against), a
    panel of the spectrum as the first candidate explains it: each of its
    fragments' peaks coloured and labelled with the fragment's formula, the
    unexplained peaks grey; below the isotope panel when there are
    ``peaks`` (a picture of 1200 x 1350 pixels), alone otherwise."""
    from .scoring import parse_peaks

    form = None if path is None else file_format(path)
    pyplot = _pyplot()
    if msms is None:
        figure, axes = pyplot.subplots(figsize=FIGURE_SIZE, dpi=DPI)
    elif peaks is None:
        figure, msms_axes = pyplot.subplots(figsize=FIGURE_SIZE, dpi=DPI)
    else:
        figure, (axes, msms_axes) = pyplot.subplots(2, 1, figsize=TWO_PANEL_SIZE, dpi=DPI)
    colours = pyplot.rcParams["axes.prop_cycle"].by_key()["color"]
    if msms is not None:
        _draw_msms(msms_axes, candidates[0] if candidates else None, msms, colours[0],
                   title if peaks is None else None)
    if msms is None or peaks is not None:
        _draw_isotopes(axes, candidates, parse_peaks(peaks) if peaks is not None else (), resolution, title,
                       colours)
    figure.tight_layout()
    if path is not None:
        figure.savefig(path, format=form, dpi=DPI)
        pyplot.close(figure)
    return figure


def _draw_isotopes(axes: Any, candidates: Sequence[Candidate], measured: Sequence[tuple[float, float]],
                   resolution: Optional[float], title: Optional[str], colours: Sequence[str]) -> None:
    patterns = [candidate.pattern(resolution) for candidate in candidates]
    for k, (candidate, pattern) in enumerate(zip(candidates, patterns)):
        # Later candidates thinner and behind, so that the first stays
        # visible where they coincide.
        axes.vlines([mz for mz, _ in pattern], 0, [-i for _, i in pattern], colors=colours[k % len(colours)],
                    linewidth=max(0.8, 2.6 - 0.6 * k), zorder=3 - k / (k + 1), label=_label(candidate))
    if measured:
        highest = max(intensity for _, intensity in measured)
        heights = [100.0 * i / highest for _, i in measured]
        axes.vlines([mz for mz, _ in measured], 0, heights, colors="black", linewidth=2.2, label="measured")
        errors = peak_errors(measured, patterns[0]) if patterns else [None] * len(measured)
        for (mz, _), height, error in zip(measured, heights, errors):
            if height < _LABELLED_ABOVE:
                continue
            text = f"{mz:.4f}" + ("" if error is None else f"\n{error:+.1f} ppm")
            axes.annotate(text, (mz, height), xytext=(0, 3), textcoords="offset points", ha="center",
                          va="bottom", fontsize="x-small")
    axes.axhline(0, color="grey", linewidth=0.6)
    axes.set_xlabel("m/z")
    axes.set_ylabel("relative intensity (%): measured above, candidates below")
    axes.set_ylim(-112, 128)
    axes.set_yticks([-100, -50, 0, 50, 100])
    axes.set_yticklabels(["100", "50", "0", "50", "100"])
    if title:
        axes.set_title(title)
    axes.legend(loc="lower right", fontsize="small")


def explained_peaks(measured: Sequence[tuple[float, float]], fragments: Sequence[Any]) -> list[bool]:
    """Per measured MS/MS peak, whether a fragment explains it: one at its
    m/z, or within the distance at which close peaks were merged into it.

    >>> from sumform.msms import Fragment
    >>> phe = Fragment(120.0809, 103.0, "C8H10N", "CH2O2", 0.3, None)
    >>> explained_peaks([(91.0542, 15.0), (120.0808, 100.0), (120.0812, 3.0)], [phe])
    [False, True, True]
    """
    positions = sorted(fragment.mz for fragment in fragments)
    explained = []
    for mz, _ in measured:
        index = bisect.bisect_left(positions, mz)
        near = positions[max(0, index - 1): index + 1]
        explained.append(any(abs(mz - other) <= other * _MERGED_PPM * 1e-6 for other in near))
    return explained


def spread_labels(positions: Sequence[float], width: float, low: float, high: float) -> list[float]:
    """Centres of labels ``width`` wide, one per position (ascending), as
    near their positions as labels that must not overlap can be, within
    [low, high]: a run of crowded labels is centred on its positions' mean.

    >>> spread_labels([10.0, 10.5, 20.0, 40.0], 2.0, 0.0, 41.0)
    [9.25, 11.25, 20.0, 40.0]
    >>> spread_labels([38.0, 39.0, 40.0], 2.0, 0.0, 41.0)
    [36.0, 38.0, 40.0]
    """
    runs: list[list[float]] = []  # [first centre, count, sum of positions]
    for position in positions:
        runs.append([position, 1, position])
        while True:
            run = runs[-1]
            run[0] = min(max(run[0], low + width / 2), high - width / 2 - (run[1] - 1) * width)
            if len(runs) == 1 or runs[-2][0] + runs[-2][1] * width <= run[0]:
                break
            runs.pop()
            merged = runs[-1]
            merged[1] += run[1]
            merged[2] += run[2]
            merged[0] = merged[2] / merged[1] - (merged[1] - 1) * width / 2
    return [first + k * width for first, count, _ in runs for k in range(int(count))]


def _label_fragments(axes: Any, fragments: Sequence[Any], heights: Sequence[float],
                     others: Sequence[tuple[float, float]], colour: str) -> None:
    """Each fragment's formula upright above its peak; where neighbours
    crowd, the labels are spread apart along m/z above the peaks between,
    each with a thin line to its peak, so that every one stays legible."""
    low, high = axes.get_xlim()
    # An upright label is a line of text wide: in m/z, at the axes' width.
    line_pixels = 1.25 * _LABEL_POINTS / 72.0 * DPI
    width = line_pixels / axes.get_window_extent().width * (high - low)
    order = sorted(range(len(fragments)), key=lambda k: fragments[k].mz)
    centres = spread_labels([fragments[k].mz for k in order], width, low, high)
    sticks = sorted([(f.mz, h) for f, h in zip(fragments, heights)] + list(others))
    for k, centre in zip(order, centres):
        mz, height = fragments[k].mz, heights[k]
        left, right = min(mz, centre) - width / 2, max(mz, centre) + width / 2
        start = bisect.bisect_left(sticks, (left, -math.inf))
        between = max(h for x, h in sticks[start:] if x <= right)
        if abs(centre - mz) < 0.05 * width and between <= height:
            axes.annotate(fragments[k].formula, (mz, height), xytext=(0, 3), textcoords="offset points",
                          ha="center", va="bottom", rotation=90, fontsize=_LABEL_POINTS, color=colour)
            continue
        axes.annotate(fragments[k].formula, (mz, height), xytext=(centre, between + 6.0), textcoords="data",
                      ha="center", va="bottom", rotation=90, fontsize=_LABEL_POINTS, color=colour,
                      arrowprops=dict(arrowstyle="-", color="0.6", linewidth=0.5, shrinkA=0, shrinkB=1))


def _draw_msms(axes: Any, candidate: Optional[Candidate], msms: Msms, colour: str, title: Optional[str]) -> None:
    """The MS/MS panel: the measured peaks as % of the highest, grey where
    the candidate's fragments leave them unexplained; each fragment's peak
    coloured and labelled with its formula; the candidate's precursor m/z
    dashed."""
    from .msms import parse_msms

    flat = parse_msms(msms)
    measured = list(zip(flat[0::2], flat[1::2]))
    fragments = tuple(getattr(candidate, "fragments", None) or ())
    highest = max((intensity for _, intensity in measured), default=0.0) or 1.0
    explained = explained_peaks(measured, fragments)
    grey = [(mz, 100.0 * i / highest) for (mz, i), known in zip(measured, explained) if not known]
    axes.vlines([mz for mz, _ in grey], 0, [h for _, h in grey], colors="0.65", linewidth=1.2,
                label=f"unexplained ({len(grey)})")
    precursor = None if candidate is None else candidate.mz
    ends = [mz for mz, _ in measured] + [f.mz for f in fragments] + ([precursor] if precursor is not None else [])
    if ends:
        margin = 0.04 * (max(ends) - min(ends)) + 1.0
        axes.set_xlim(min(ends) - margin, max(ends) + margin)
    if fragments:
        heights = [100.0 * f.intensity / highest for f in fragments]
        axes.vlines([f.mz for f in fragments], 0, heights, colors=colour, linewidth=2.0, zorder=3,
                    label=f"explained ({len(fragments)}), labelled by fragment formula")
        _label_fragments(axes, fragments, heights, grey, colour)
    if precursor is not None:
        axes.axvline(precursor, color=colour, linestyle="--", linewidth=0.8, label="precursor")
    axes.axhline(0, color="grey", linewidth=0.6)
    axes.set_xlabel("m/z")
    axes.set_ylabel("relative intensity (%)")
    # Room above the highest peak for its upright label.
    axes.set_ylim(0, 150)
    axes.set_yticks([0, 25, 50, 75, 100])
    if candidate is not None:
        heading = f"MS/MS of {candidate.formula}" + ("" if candidate.adduct is None else f" {candidate.adduct}")
        score = getattr(candidate, "msms_score", None)
        share = getattr(candidate, "explained_intensity", None)
        if score is not None and math.isfinite(score):
            heading += f": MS/MS score {score:.1f}"
        if share is not None:
            heading += f", {100.0 * share:.0f} % of the fragment intensity explained"
        axes.set_title(heading if title is None else f"{title}\n{heading}", fontsize="medium")
    elif title:
        axes.set_title(title)
    axes.legend(loc="upper left", fontsize="small")
