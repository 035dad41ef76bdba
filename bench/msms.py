"""Ranking formulas by MS/MS on MassBank spectra (./dev bench --msms).

Each record is searched as an unknown: the query m/z is its theoretical m/z
with seeded Gaussian noise (sigma 1 ppm on Orbitrap-class instruments, whose
type names QFT, ITFT or FT; 2 ppm on the others, TOF), searched at 5 ppm
(Orbitrap) or 10 ppm (TOF) over the benchmark's elements with the default
rule. Candidates are ranked by

    score = mass log-likelihood - prior + msms_weight * msms score

(find's score) with the mass term ln erfc(|ppm| / (sqrt2 sigma)), sigma a
third of the search window's half width (BUDDY's N(0, tolerance / 3)), and
the prior of find's isotope score without its
F, P and I penalty (the pattern's): the golden rules, P short of its O and
S, and the formula prior fitted on HMDB. Rows per
track: mass alone (mass term and prior), the tree, explained intensity and
GenForm's match value, each on the best SHORTLIST candidates by mass and
prior (the others score -inf); top-1/3/5 (ties count against the true formula), not
found, median candidates and median time per spectrum (search plus the tree
scorer). On the rmassbank track, the true formula's tree annotations are
compared with the records' own formula annotations (the peaks below the
precursor whose annotation parses as a formula; charge signs ignored).

--dump writes the tree's candidates as parts (base score, msms_score, ppm,
explained peaks and intensity, the truth's index) and --weigh
cross-validates msms_weight and the shortlist on such files in seconds;
--choose cross-validates a setting's value on dumps made with each value;
--scale sets a setting to its instrument's default times a factor.
"""

from __future__ import annotations

import argparse
import json
import math
import re
import statistics
import sys
import time
from pathlib import Path
from random import Random

import sumform

DATA_NAME = Path("shared") / "bench-data" / "massbank-msms-dev.jsonl"


def default_data() -> Path:
    """The dev set beside the checkout: in a parent folder's shared/bench-data."""
    for folder in Path(__file__).resolve().parents:
        if (folder / DATA_NAME).is_file():
            return folder / DATA_NAME
    return DATA_NAME
ELEMENTS = "C0-100 H0-200 N0-10 O0-20 P0-5 S0-5 F0-10 Cl0-6 Br0-4 I0-4"
SEEDS = (1, 2, 3)
SHORTLIST = 100  # as the isotope score's fine_structure_candidates
SCORERS = ("tree", "explained", "genform")
METHODS = ("mass",) + SCORERS
TRACKS = ("realistic", "rmassbank")
_FORMULA = re.compile(r"(?:[A-Z][a-z]?[0-9]*)+")
_BRACKETED = re.compile(r"\[(.*)\][0-9]*[+-]*\.?")
_SIGN = re.compile(r"[+-]+\.?$|\.$")


def _uncharged(text: str) -> str:
    """A formula without its charge: [C7H9N2O]+ and C7H9N2O+ are C7H9N2O (a
    count before a bare sign is the formula's: C4H5+ is C4H5)."""
    text = text.strip()
    bracketed = _BRACKETED.fullmatch(text)
    return bracketed[1] if bracketed else _SIGN.sub("", text)


def orbitrap_class(record: dict) -> bool:
    kind = record["instrument_type"].upper()
    return any(part in kind for part in ("QFT", "ITFT", "-FT")) or kind.endswith("FT")


def neutral_formula(text: str) -> str:
    """A record's formula without brackets or charge sign, in Hill order."""
    return sumform.hill(sumform.parse_formula(_uncharged(text)))


def annotation_formula(text: str) -> str | None:
    bare = _uncharged(text)
    if not _FORMULA.fullmatch(bare):
        return None
    try:
        return sumform.hill(sumform.parse_formula(bare))
    except ValueError:
        return None


def rank_of(scores: list[float], truth: int) -> int:
    mine = scores[truth]
    return 1 + sum(1 for i, s in enumerate(scores) if i != truth and s >= mine)


def run_record(record: dict, rng: Random, settings: dict, shortlist: int,
               scorers: tuple = SCORERS, dump: list | None = None, scales: dict | None = None) -> dict:
    orbitrap = orbitrap_class(record)
    sigma, window = (1.0, 5.0) if orbitrap else (2.0, 10.0)
    instrument = "orbitrap" if orbitrap else "qtof"
    if scales:
        defaults = sumform.msms.msms_settings(instrument)
        settings = {**(settings or {}), **{name: factor * defaults[name] for name, factor in scales.items()}}
    measured = record["theoretical_mz"] * (1.0 + rng.gauss(0.0, sigma) * 1e-6)
    truth_formula = neutral_formula(record["formula"])
    options = dict(ppm=window, adduct=record["adduct"], elements=ELEMENTS, instrument=instrument,
                   msms_settings=settings, score_settings={"fine_structure_candidates": shortlist})
    out = {"track": record["track"], "ranks": {}, "time": 0.0}
    truths = {}
    # find's own score: without fragments (mass term and prior), then with each scorer's.
    for method, peaks in [("mass", [])] + [(scorer, record["peaks"]) for scorer in scorers]:
        start = time.perf_counter()
        candidates = sumform.find(measured, msms=peaks, msms_scorer="tree" if method == "mass" else method, **options)
        if method == "tree":
            out["time"] = time.perf_counter() - start
        formulas = [c.formula for c in candidates]
        truth = formulas.index(truth_formula) if truth_formula in formulas else None
        out["candidates"] = len(candidates)
        out["ranks"][method] = None if truth is None else rank_of([c.score for c in candidates], truth)
        if dump is not None and method == "tree":
            weight = (settings or {}).get("msms_weight", sumform.msms.msms_settings()["msms_weight"])
            dump.append(dump_entry(record, candidates, truth, weight))
        # The true formula's fragments, where it is on the shortlist.
        truths[method] = None if truth is None or candidates[truth].fragments is None else candidates[truth]
    out["agreement"] = annotation_agreement(record, truths[scorers[0]], measured, window)
    return out


def dump_entry(record: dict, candidates, truth: int | None, weight: float) -> dict:
    """One spectrum's scored candidates as parts, for weighing the MS/MS
    score offline: per candidate the score without its MS/MS part (base:
    the score less ``weight``, the msms_weight it was found with, times the
    msms_score) and its msms_score; candidates off the shortlist (score
    -inf) are only counted, and the truth's index is None when it is among
    those or not found at all."""
    listed = [(i, c) for i, c in enumerate(candidates) if c.score > -math.inf]
    index = {i: k for k, (i, _) in enumerate(listed)}
    return {"track": record["track"], "inchikey14": record["inchikey14"], "candidates": len(candidates),
            "found": truth is not None, "truth": index.get(truth),
            "base": [c.score - weight * c.msms_score for _, c in listed], "msms": [c.msms_score for _, c in listed],
            "ppm": [c.ppm for _, c in listed], "explained": [len(c.fragments or ()) for _, c in listed],
            "intensity": [c.explained_intensity for _, c in listed]}


WEIGHTS = tuple(round(0.05 * i, 2) for i in range(41))  # 0 to 2
FOLDS = 5


def truth_rank(entry: dict, weight: float, shortlist: int) -> int | None:
    """The truth's rank (ties against it) by base + weight * msms_score
    among the best ``shortlist`` of a dumped spectrum by base; None when it
    is not among them."""
    import numpy
    base, msms = numpy.asarray(entry["base"]), numpy.asarray(entry["msms"])
    listed = numpy.argsort(-base, kind="stable")[:shortlist]
    truth = entry["truth"]
    if truth is None or truth not in listed:
        return None
    score = base[listed] + weight * msms[listed]
    mine = base[truth] + weight * msms[truth]
    return int(numpy.sum(score >= mine))  # the truth's own counts as the 1


def top_k(ranks: list, k: int) -> float:
    return 100.0 * sum(1 for r in ranks if r is not None and r <= k) / len(ranks) if ranks else math.nan


def compound_folds(entries: list[dict]) -> list[int]:
    """Each entry's fold of FOLDS, split by compound (inchikey14)."""
    keys = sorted({e["inchikey14"] for e in entries})
    Random(0).shuffle(keys)
    fold = {key: i % FOLDS for i, key in enumerate(keys)}
    return [fold[e["inchikey14"]] for e in entries]


def cross_validated(ranks: dict, entries: list[dict]) -> tuple[list, list]:
    """The held-out ranks when each fold takes the choice (a key of
    ``ranks``, each a list of ranks in the entries' order) with the best
    top-1 (then top-5) on the other folds; and the choices picked."""
    folds = compound_folds(entries)
    held_out: list = [None] * len(entries)
    picked = []
    for f in range(FOLDS):
        train = [i for i, g in enumerate(folds) if g != f]
        best = max(ranks, key=lambda c: (top_k([ranks[c][i] for i in train], 1),
                                         top_k([ranks[c][i] for i in train], 5)))
        picked.append(best)
        for i, g in enumerate(folds):
            if g == f:
                held_out[i] = ranks[best][i]
    return held_out, picked


def print_ranks(label: str, ranks: list, entries: list[dict], seed: int | None = None) -> None:
    cells = [top_k([r for r, e in zip(ranks, entries) if e["track"] == t and seed in (None, e["seed"])], k)
             for t in TRACKS for k in (1, 3, 5)]
    print(f"  {label:<12}" + "".join(f"{c:12.1f}" for c in cells))


def print_header(name: str) -> None:
    print(f"  {name:<12}" + "".join(f"{t[:4] + ' top-' + str(k):>12}" for t in TRACKS for k in (1, 3, 5)))


def weigh(paths: list[Path], shortlists: list[int]) -> None:
    """The weight of the MS/MS score and the shortlist's size chosen by
    5-fold cross-validation split by compound (inchikey14), both tracks
    pooled, on dumps of --dump (the shortlist at most the dumped one): each
    fold's weight is the one with the best top-1 (then top-5) on the other
    folds; its held-out ranks beside the in-sample ones of every weight."""
    entries = [json.loads(line) for path in paths for line in path.open() if line.strip()]
    for size in shortlists:
        ranks = {w: [truth_rank(e, w, size) for e in entries] for w in WEIGHTS}
        held_out, picked = cross_validated(ranks, entries)
        print(f"\nshortlist {size}: weights picked per fold {picked}")
        print_header("weight")
        for w in WEIGHTS:
            print_ranks(f"{w:g}", ranks[w], entries)
        for seed in sorted({e["seed"] for e in entries}):
            print_ranks(f"held-out {seed}", held_out, entries, seed)


def choose(groups: list[str]) -> None:
    """A setting's value chosen by the same cross-validation, on dumps of
    --dump made with each value: groups VALUE=FILE,FILE,... (the same
    spectra and seeds in each), ranked at the default msms_weight."""
    weight = sumform.msms.msms_settings()["msms_weight"]
    dumps = {}
    for group in groups:
        value, _, files = group.partition("=")
        dumps[value] = [json.loads(line) for path in files.split(",") for line in Path(path).open() if line.strip()]
    entries = next(iter(dumps.values()))
    order = [(e["seed"], e["inchikey14"], e["track"]) for e in entries]
    for value, those in dumps.items():
        if [(e["seed"], e["inchikey14"], e["track"]) for e in those] != order:
            raise SystemExit(f"--choose: the dumps of {value} hold other spectra or seeds than the first group's")
    ranks = {value: [truth_rank(e, weight, SHORTLIST) for e in those] for value, those in dumps.items()}
    held_out, picked = cross_validated(ranks, entries)
    print(f"values picked per fold {picked}")
    print_header("value")
    for value in dumps:
        print_ranks(value, ranks[value], entries)
    for seed in sorted({e["seed"] for e in entries}):
        print_ranks(f"held-out {seed}", held_out, entries, seed)


def annotation_agreement(record: dict, match, measured: float, window: float) -> tuple[int, int, int]:
    """(agreeing, annotated by both, annotated by the record) over the
    record's formula annotations of fragment peaks (below the precursor)."""
    agree = both = annotated = 0
    margin = sumform.msms.msms_settings()["precursor_margin"]
    for mz_text, text in record.get("annotation") or ():
        formula = annotation_formula(text)
        mz = float(mz_text)
        if formula is None or mz >= measured - margin:
            continue
        annotated += 1
        if match is None:
            continue
        tolerance = max(2 * window * 1e-6 * mz, 0.002)
        ours = [f.formula for f in match.fragments if abs(f.mz - mz) <= tolerance]
        both += bool(ours)
        agree += formula in ours
    return agree, both, annotated


def summarize(results: list[dict]) -> dict:
    table = {}
    for track in TRACKS:
        rows = [r for r in results if r["track"] == track]
        if not rows:
            continue
        entry = {"spectra": len(rows), "median_candidates": statistics.median(r["candidates"] for r in rows),
                 "median_ms": 1e3 * statistics.median(r["time"] for r in rows),
                 "p90_ms": 1e3 * statistics.quantiles([r["time"] for r in rows], n=10)[-1] if len(rows) > 1 else None}
        for method in [m for m in METHODS if m in rows[0]["ranks"]]:
            ranks = [r["ranks"][method] for r in rows]
            entry[method] = {f"top{k}": 100.0 * sum(1 for x in ranks if x is not None and x <= k) / len(rows)
                             for k in (1, 3, 5)}
            entry[method]["not_found"] = sum(1 for x in ranks if x is None)
        agree, both, annotated = (sum(r["agreement"][i] for r in rows) for i in range(3))
        entry["annotation_agreement"] = 100.0 * agree / both if both else None
        entry["annotation_coverage"] = 100.0 * both / annotated if annotated else None
        entry["annotations"] = annotated
        table[track] = entry
    return table


def print_table(per_seed: dict) -> None:
    seeds = list(per_seed)
    print(f"seeds {', '.join(map(str, seeds))}; top-k in % (mean over seeds, [min-max])")
    for track in TRACKS:
        entries = [per_seed[s][track] for s in seeds if track in per_seed[s]]
        if not entries:
            continue
        first = entries[0]
        print(f"\n{track}: {first['spectra']} spectra, median candidates {first['median_candidates']:g}, "
              f"median time per spectrum {statistics.median(e['median_ms'] for e in entries):.1f} ms"
              + (f" (90th percentile {statistics.median(e['p90_ms'] for e in entries):.0f} ms)"
                 if all(e.get("p90_ms") is not None for e in entries) else ""))
        print(f"  {'method':<10} {'top-1':>18} {'top-3':>18} {'top-5':>18} {'not found':>10}")
        for method in [m for m in METHODS if m in first]:
            cells = []
            for k in ("top1", "top3", "top5"):
                values = [e[method][k] for e in entries]
                cells.append(f"{statistics.mean(values):5.1f} [{min(values):4.1f}-{max(values):4.1f}]")
            print(f"  {method:<10} {cells[0]:>18} {cells[1]:>18} {cells[2]:>18} {first[method]['not_found']:>10}")
        agreements = [e["annotation_agreement"] for e in entries if e["annotation_agreement"] is not None]
        if agreements:
            coverage = statistics.mean(e["annotation_coverage"] for e in entries)
            print(f"  the true formula's tree against the records' {first['annotations']} formula annotations: "
                  f"same formula on {statistics.mean(agreements):.1f} % of the peaks both annotate; "
                  f"the tree annotates {coverage:.1f} % of them")


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="./dev bench --msms", description=__doc__.splitlines()[0])
    parser.add_argument("--data", type=Path, default=None, help="the spectra (JSON lines); default: the dev set")
    parser.add_argument("--seeds", type=int, nargs="+", default=list(SEEDS))
    parser.add_argument("--limit", type=int, default=None, help="the first n records only")
    parser.add_argument("--track", choices=TRACKS, default=None)
    parser.add_argument("--set", action="append", default=[], metavar="NAME=VALUE",
                        help="an msms setting for every spectrum (repeatable)")
    parser.add_argument("--scale", action="append", default=[], metavar="NAME=FACTOR",
                        help="an msms setting as its instrument's default times FACTOR (repeatable)")
    parser.add_argument("--shortlist", type=int, default=SHORTLIST,
                        help="candidates (best by mass and prior) that MS/MS scores; default %(default)s")
    parser.add_argument("--scorers", nargs="+", choices=SCORERS, default=list(SCORERS))
    parser.add_argument("--json", type=Path, default=None, help="write the per-seed tables here")
    parser.add_argument("--dump", type=Path, default=None,
                        help="write the tree's scored candidates as parts (JSON lines: base score, msms_score, "
                             "the truth's index) for weighing offline")
    parser.add_argument("--merge", type=Path, nargs="+", default=None,
                        help="print the table of per-seed tables written by --json (runs nothing)")
    parser.add_argument("--weigh", type=Path, nargs="+", default=None,
                        help="cross-validate msms_weight on files written by --dump (runs nothing)")
    parser.add_argument("--weigh-shortlists", type=int, nargs="+", default=[SHORTLIST])
    parser.add_argument("--choose", nargs="+", default=None, metavar="VALUE=FILE,FILE",
                        help="cross-validate a setting's value on --dump files made with each value (runs nothing)")
    args = parser.parse_args(argv)
    if args.weigh:
        weigh(args.weigh, args.weigh_shortlists)
        return 0
    if args.choose:
        choose(args.choose)
        return 0
    if args.merge:
        per_seed = {}
        for path in args.merge:
            per_seed.update(json.loads(path.read_text()))
        print_table(per_seed)
        return 0
    data = args.data or default_data()
    records = [json.loads(line) for line in data.open(encoding="utf-8") if line.strip()]
    if args.track:
        records = [r for r in records if r["track"] == args.track]
    records = records[:args.limit]
    settings = {}
    for item in args.set:
        name, _, value = item.partition("=")
        settings[name] = {"True": True, "False": False}.get(value, None)
        if settings[name] is None:
            settings[name] = int(value) if re.fullmatch(r"-?[0-9]+", value) else float(value)
    scales = {name: float(factor) for name, _, factor in (item.partition("=") for item in args.scale)}
    per_seed = {}
    dumped: list | None = [] if args.dump else None
    for seed in args.seeds:
        rng = Random(seed)
        start = len(dumped or ())
        per_seed[seed] = summarize([run_record(r, rng, settings or None, args.shortlist, tuple(args.scorers),
                                               dumped, scales) for r in records])
        for entry in (dumped or [])[start:]:
            entry["seed"] = seed
    print_table(per_seed)
    if args.json:
        args.json.write_text(json.dumps(per_seed, indent=1))
    if args.dump:
        args.dump.write_text("".join(json.dumps(entry) + "\n" for entry in dumped))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
