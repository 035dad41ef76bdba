"""Fits the formula prior of the isotope score on HMDB's formulas, with
cross-validation by formula, and prints its table for src/sumform/scoring.py.

    python -P bench/fit_prior.py [--hmdb FILE] [--folds 5] [--decoys 200] [--workers 4]

The source: HMDB 4.0 (Wishart et al., Nucleic Acids Res. 46 (2018) D608) as
Debian's openms-common ships it (HMDB2StructMapping.tsv, one structure a
line with its InChI; `./dev` installs it for the peer benchmark). The
formula layer of each InChI is the molecular formula; salts and mixtures
(a '.' in the layer), charged and protonated structures (/q, /p), formulas
with elements outside the search alphabet and those outside 100-1000 Da are
left out, and so is every formula of the ranking benchmark and of the
MassBank set of the MS/MS benchmark: the prior is fitted on other
compounds, and both benchmarks stay held out.

The model: a candidate's prior log-odds is a sum of per-feature tables
(counts of N, P, S, F, Cl, Br, I; H/C, O/C, N/C, and rings plus double
bonds per mass^(2/3)), each binned, on top of the prior terms the scorer
keeps (3 nats per golden rule failed, the F, P and I penalty). It is
fitted as a conditional logit: for each HMDB formula, the candidates a
5 ppm search of its mass over the alphabet gives (the right one and up to
--decoys others drawn at random, each weighing for the share of the
decoys it stands for) and the prior's softmax over them, so the tables
are log-odds of real compounds against the decoys a search produces, not
a density of real compounds alone (which would reward features that
merely many formulas share). An L2 penalty ties each table to 0 and one
on neighbouring bins keeps the ratio tables smooth; their weights are
chosen by the held-out log-likelihood (cross-validation by formula).

HMDB is mostly lipids: phospholipids, glycerolipids and acyl chains make
its P and O/C distribution unlike that of the drugs, metabolites and
pesticides a search meets. Each formula is therefore weighted inversely to
the count of formulas in its 50 Da mass bin, and those of the lipid classes
(P with N <= 1 and C >= 30; C >= 35 with N = 0, no P and O <= 6) are
weighted by --lipid-weight. Held out: the mean log-likelihood of the right
formula among its candidates per fold, against no prior (log 1/candidates)
and the scorer's prior before the tables (golden rules, F, P, I and the
unsaturation normal they replace); and, fitted on all of HMDB, on the
MassBank formulas outside the ranking benchmark, with the tables weighted
(--weight, 0.75 by default: where MassBank fits best) and with each count
table left out. The printed table goes into FORMULA_PRIOR.
"""

from __future__ import annotations

import argparse
import json
import multiprocessing
import pickle
import re
import sys
from pathlib import Path

import numpy as np
from scipy.optimize import minimize

import sumform
from sumform.adducts import NEUTRAL
from sumform.elements import Alphabet
from sumform.rules import Judge, resolve

sys.path.insert(0, str(Path(__file__).resolve().parent))
import msms  # noqa: E402
import ranking  # noqa: E402

HMDB = Path("/usr/share/openms/CHEMISTRY/HMDB2StructMapping.tsv")
ALPHABET = ("C", "H", "N", "O", "P", "S", "F", "Cl", "Br", "I")
ELEMENTS = "C0-100 H0-200 N0-10 O0-20 P0-5 S0-5 F0-10 Cl0-6 Br0-4 I0-4"
PPM = 5.0
MASS_RANGE = (100.0, 1000.0)
VALENCE = {"C": 4, "H": 1, "N": 3, "O": 2, "P": 3, "S": 2, "F": 1, "Cl": 1, "Br": 1, "I": 1}
_INCHI_FORMULA = re.compile(r"InChI=1S?/([^/\s]+)")


# ---------------------------------------------------------------- features

# Per feature: the name scoring.py's table uses and the bins' upper edges
# (a value lies in the first bin whose edge exceeds it; the last is open).
ALL_COUNT_BINS = {"N": (1, 2, 3, 4, 5, 6, 7), "P": (1, 2, 3), "S": (1, 2, 3), "F": (1, 2, 3, 4, 7),
                  "Cl": (1, 2, 3), "Br": (1, 2), "I": (1, 2)}
COUNT_BINS = dict(ALL_COUNT_BINS)
RATIO_BINS = {
    "H/C": tuple(round(0.2 * k, 1) for k in range(1, 17)),  # 0.2 .. 3.2
    "O/C": tuple(round(0.1 * k, 1) for k in range(1, 16)),  # 0.1 .. 1.5
    "N/C": tuple(round(0.05 * k, 2) for k in range(1, 21)),  # 0.05 .. 1.0
    "dbe/m^(2/3)": tuple(round(-0.06 + 0.03 * k, 2) for k in range(1, 19)),  # -0.03 .. 0.48
}
FEATURES = tuple(COUNT_BINS) + tuple(RATIO_BINS)


def count_features(elements: list[str]) -> None:
    """Fits count tables for these elements only."""
    global COUNT_BINS, FEATURES
    COUNT_BINS = {e: ALL_COUNT_BINS[e] for e in elements}
    FEATURES = tuple(COUNT_BINS) + tuple(RATIO_BINS)


def feature_values(counts: np.ndarray, mass: np.ndarray) -> dict[str, np.ndarray]:
    """Per feature, its value for each row of counts (columns ALPHABET);
    ratios to C of formulas without carbon take the open last bin."""
    col = {e: counts[:, i].astype(float) for i, e in enumerate(ALPHABET)}
    c = col["C"]
    safe = np.where(c > 0, c, 1.0)
    values = {e: col[e] for e in COUNT_BINS}
    big = 1e9
    values["H/C"] = np.where(c > 0, col["H"] / safe, big)
    values["O/C"] = np.where(c > 0, col["O"] / safe, big)
    values["N/C"] = np.where(c > 0, col["N"] / safe, big)
    dbe = 1 + sum((VALENCE[e] - 2) * col[e] for e in ALPHABET) / 2
    values["dbe/m^(2/3)"] = dbe / mass ** (2 / 3)
    return values


def bin_indices(counts: np.ndarray, mass: np.ndarray) -> np.ndarray:
    """rows x features: each row's bin in each feature's table, offset so
    that all tables are one parameter vector."""
    values = feature_values(counts, mass)
    out = np.empty((len(counts), len(FEATURES)), dtype=np.int64)
    offset = 0
    for j, name in enumerate(FEATURES):
        edges = COUNT_BINS.get(name) or RATIO_BINS[name]
        out[:, j] = offset + np.searchsorted(np.asarray(edges, dtype=float), values[name] + 1e-9, side="right")
        offset += len(edges) + 1
    return out


def parameter_count() -> int:
    return sum(len(COUNT_BINS.get(name) or RATIO_BINS[name]) + 1 for name in FEATURES)


# ---------------------------------------------------------------- data


def hmdb_formulas(path: Path) -> dict[str, dict[str, int]]:
    formulas = {}
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 4:
                continue
            inchi = fields[3]
            match = _INCHI_FORMULA.match(inchi)
            if not match or "." in match.group(1) or "/q" in inchi or "/p" in inchi:
                continue
            try:
                counts = sumform.parse_formula(match.group(1))
            except ValueError:
                continue
            if set(counts) <= set(ALPHABET) and "C" in counts:
                formulas[sumform.hill(counts)] = dict(counts)
    return formulas


def benchmark_formulas() -> set[str]:
    """The formulas of the ranking benchmark and of the MS/MS benchmark's
    MassBank set: held out of the fit."""
    return set(ranking_formulas()) | set(massbank_formulas(with_ranking=True))


def ranking_formulas() -> set[str]:
    return {sumform.hill(sumform.parse_formula(text)) for _, text, _ in ranking.COMPOUNDS}


def massbank_formulas(with_ranking: bool = False) -> dict[str, dict[str, int]]:
    """The MassBank set's formulas within the alphabet (without the ranking
    benchmark's unless asked)."""
    held = set() if with_ranking else ranking_formulas()
    out = {}
    with open(msms.default_data(), encoding="utf-8") as lines:
        for line in lines:
            formula = msms.neutral_formula(json.loads(line)["formula"])
            counts = sumform.parse_formula(formula)
            if formula not in held and set(counts) <= set(ALPHABET) and "C" in counts:
                out[formula] = dict(counts)
    return out


def row_of(counts: dict[str, int]) -> list[int]:
    return [counts.get(e, 0) for e in ALPHABET]


def formula_mass(row: list[int]) -> float:
    return sumform.mass(sumform.hill({e: n for e, n in zip(ALPHABET, row) if n}))


def candidates_of(job: tuple[str, list[int], int, int]) -> tuple[str, np.ndarray, np.ndarray, np.ndarray] | None:
    """The right formula's row first, then up to `decoys` others of a 5 ppm
    search of its mass, with the weight each stands for."""
    formula, row, decoys, seed = job
    mass = formula_mass(row)
    result = sumform.find(mass, ppm=PPM, elements=ELEMENTS, as_array=True)
    order = [result.elements.index(e) for e in ALPHABET]
    counts = np.asarray(result.counts)[:, order]
    truth = np.all(counts == np.asarray(row), axis=1)
    if not truth.any():
        return None  # the default rules remove it
    others = np.flatnonzero(~truth)
    rng = np.random.default_rng(seed)
    kept = others if len(others) <= decoys else rng.choice(others, decoys, replace=False)
    rows = np.vstack([np.asarray(row)[None, :], counts[kept]])
    weights = np.concatenate([[1.0], np.full(len(kept), len(others) / max(1, len(kept)))])
    masses = np.concatenate([[mass], np.asarray(result.mass)[kept]])
    return formula, rows, masses, weights


def pattern_matched(s: tuple, elements: tuple[str, ...] = ()) -> tuple:
    """The candidate set without the decoys whose counts of `elements`
    differ from the right formula's."""
    formula, rows, masses, weights = s
    columns = [ALPHABET.index(e) for e in elements or PATTERN_ELEMENTS]
    keep = np.all(rows[:, columns] == rows[0, columns], axis=1)
    if PRESENCE_MATCHED:
        hetero = [ALPHABET.index(e) for e in ALPHABET if e not in ("C", "H", "O")]
        keep &= np.all((rows[:, hetero] > 0) == (rows[0, hetero] > 0), axis=1)
    return formula, rows[keep], masses[keep], weights[keep]


PATTERN_ELEMENTS: tuple[str, ...] = ()
PRESENCE_MATCHED = False
# Per right formula, the kept prior terms' penalty of its candidate rows
# (computed once: the golden rules are tested in Python).
KEPT: dict[str, np.ndarray] = {}


def keep_prior_of(sets: list, workers: int) -> None:
    with multiprocessing.Pool(workers) as pool:
        KEPT.update(zip((f for f, *_ in sets), pool.map(kept_prior, [rows for _, rows, _, _ in sets], chunksize=50)))


# ---------------------------------------------------------------- the conditional logit


class Queries:
    """Candidate sets stacked: rows' bins, weights, and each set's start."""

    def __init__(self, sets: list, query_weights: np.ndarray) -> None:
        self.bins = np.vstack([bin_indices(rows, masses) for _, rows, masses, _ in sets])
        self.offset = -np.concatenate([KEPT[formula] for formula, _, _, _ in sets])
        self.log_w = np.log(np.concatenate([w for _, _, _, w in sets]))
        sizes = np.asarray([len(w) for _, _, _, w in sets])
        self.start = np.concatenate([[0], np.cumsum(sizes)[:-1]])
        self.group = np.repeat(np.arange(len(sets)), sizes)
        self.qw = query_weights
        self.rows = [rows for _, rows, _, _ in sets]
        self.masses = [masses for _, _, masses, _ in sets]

    def log_likelihoods(self, row_scores: np.ndarray) -> np.ndarray:
        """Per set, ln P(right formula) under softmax(score + ln weight)."""
        z = row_scores + self.log_w
        top = np.maximum.reduceat(z, self.start)
        norm = top + np.log(np.add.reduceat(np.exp(z - top[self.group]), self.start))
        return row_scores[self.start] - norm

    def before(self) -> np.ndarray:
        """The scorer's prior before the tables: the kept terms and the
        unsaturation normal."""
        mean, sd = UNSATURATION_BEFORE
        x = np.concatenate([feature_values(r, m)["dbe/m^(2/3)"] for r, m in zip(self.rows, self.masses)])
        return self.offset - (x - mean) ** 2 / (2 * sd * sd)

    def scores(self, theta: np.ndarray) -> np.ndarray:
        """The prior: the tables' sum on top of the F, P and I penalty."""
        return theta[self.bins].sum(axis=1) + self.offset


def smoothing_matrix() -> np.ndarray:
    """D with D theta the differences of neighbouring bins of the ratio
    tables: their penalty keeps a density smooth across bins that few
    formulas fill."""
    n = parameter_count()
    rows = []
    offset = 0
    for name in FEATURES:
        size = len(COUNT_BINS.get(name) or RATIO_BINS[name]) + 1
        if name in RATIO_BINS:
            for b in range(size - 2):  # the open last bin stands alone
                row = np.zeros(n)
                row[offset + b], row[offset + b + 1] = -1.0, 1.0
                rows.append(row)
        offset += size
    return np.asarray(rows)


def fit(q: Queries, l2: float, smooth: float) -> np.ndarray:
    n = parameter_count()
    total = q.qw.sum()
    d = smoothing_matrix()
    dtd = d.T @ d

    def objective(theta: np.ndarray) -> tuple[float, np.ndarray]:
        s = q.scores(theta)
        z = s + q.log_w
        top = np.maximum.reduceat(z, q.start)
        e = np.exp(z - top[q.group])
        sums = np.add.reduceat(e, q.start)
        ll = s[q.start] - top - np.log(sums)
        p = e / sums[q.group] * q.qw[q.group]
        grad = np.zeros(n)
        for j in range(q.bins.shape[1]):
            grad += np.bincount(q.bins[:, j], weights=p, minlength=n)
            grad -= np.bincount(q.bins[q.start, j], weights=q.qw, minlength=n)
        loss = -(q.qw * ll).sum() / total + l2 * (theta @ theta) + smooth * (theta @ dtd @ theta)
        return loss, grad / total + 2 * l2 * theta + 2 * smooth * (dtd @ theta)

    out = minimize(objective, np.zeros(n), jac=True, method="L-BFGS-B", options={"maxiter": 500})
    return out.x


def monoisotopic_penalty(rows: np.ndarray) -> np.ndarray:
    """The scorer's penalty of F, P and I (per element present, per atom)."""
    per_element, per_atom = sumform.scoring.DEFAULT_MONOISOTOPIC_PENALTY
    penalty = np.zeros(len(rows))
    for e in sumform.scoring.MONOISOTOPIC:
        n = rows[:, ALPHABET.index(e)]
        penalty += per_element * (n > 0) + per_atom * n
    return penalty


def golden_failures(rows: np.ndarray) -> np.ndarray:
    """Per row, the golden rules (the scorer's default prior rules) it fails,
    P short of its O and S counting as one more."""
    alphabet = Alphabet.of({e: 1 for e in ALPHABET})
    judge = Judge(alphabet, NEUTRAL)
    order = [ALPHABET.index(name) for name in alphabet.names]
    tests = [rule.test for rule in resolve(sumform.scoring.DEFAULT_PRIOR) if rule.test is not None]
    out = np.empty(len(rows))
    for i, row in enumerate(rows[:, order].tolist()):
        composition = judge.composition(row)
        out[i] = sum(not test(composition) for test in tests)
        out[i] += sumform.scoring.phosphorus_short_of_ligands(composition)
    return out


def kept_prior(rows: np.ndarray) -> np.ndarray:
    """The penalty of the prior terms the scorer keeps beside the tables:
    the golden rules and F, P and I."""
    return sumform.scoring.DEFAULT_PRIOR_PENALTY * golden_failures(rows) + monoisotopic_penalty(rows)


# The unsaturation prior the table replaces: normal, mean 0.156, sd 0.072.
UNSATURATION_BEFORE = (0.156, 0.072)


def weights_of(sets: list, formulas: dict[str, dict[str, int]], lipid_weight: float) -> np.ndarray:
    masses = np.asarray([m[0] for _, _, m, _ in sets])
    bins = (masses // 50).astype(int)
    per_bin = np.bincount(bins)
    w = 1.0 / per_bin[bins]
    for i, (formula, _, _, _) in enumerate(sets):
        c = formulas[formula]
        lipid = (c.get("P", 0) and c.get("N", 0) <= 1 and c["C"] >= 30) or (
            c["C"] >= 35 and not c.get("N") and not c.get("P") and c.get("O", 0) <= 6)
        if lipid:
            w[i] *= lipid_weight
    return w * len(w) / w.sum()


def without(theta: np.ndarray, names: list[str]) -> np.ndarray:
    """theta with the tables of these features 0."""
    out = theta.copy()
    offset = 0
    for name in FEATURES:
        size = len(COUNT_BINS.get(name) or RATIO_BINS[name]) + 1
        if name in names:
            out[offset:offset + size] = 0.0
        offset += size
    return out


def table_text(theta: np.ndarray, left_out: list[str] = ()) -> str:
    """The fitted tables as Python for scoring.py: per feature, its upper
    bin edges and the log-odds per bin (nats, 2 decimals)."""
    lines = ["FORMULA_PRIOR = {"]
    offset = 0
    for name in FEATURES:
        edges = COUNT_BINS.get(name) or RATIO_BINS[name]
        values = theta[offset:offset + len(edges) + 1]
        values = values - values.max()  # a penalty: the likeliest bin costs nothing
        offset += len(edges) + 1
        if name in left_out:
            continue
        lines.append(f'    "{name}": ({edges!r},')
        lines.append(f"        ({', '.join(f'{v:.2f}' for v in values)})),")
    lines.append("}")
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--hmdb", type=Path, default=HMDB)
    parser.add_argument("--folds", type=int, default=5)
    parser.add_argument("--decoys", type=int, default=200)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--lipid-weight", type=float, default=0.2)
    parser.add_argument("--l2", type=float, nargs="+", default=[1e-4, 1e-3])
    parser.add_argument("--smooth", type=float, nargs="+", default=[1e-3, 1e-2])
    parser.add_argument("--cache", type=Path, help="a file keeping the candidate sets between runs")
    parser.add_argument("--limit", type=int, default=0, help="at most this many HMDB formulas (0: all)")
    parser.add_argument("--counts", nargs="*", default=list(ALL_COUNT_BINS),
                        help="elements whose count gets a table (default all of N P S F Cl Br I)")
    parser.add_argument("--pattern-elements", nargs="*", default=[],
                        help="elements whose count the isotope pattern tells: decoys keep the right formula's")
    parser.add_argument("--presence-matched", action="store_true",
                        help="decoys hold the same elements as the right formula (the tables learn shape, not prevalence)")
    parser.add_argument("--drop", nargs="*", default=[],
                        help="count tables fitted but left out of the prior (their prevalence is HMDB's own)")
    parser.add_argument("--weight", type=float, default=0.75,
                        help="weight on the tables as printed (the one MassBank's held-out fit prefers)")
    options = parser.parse_args()
    count_features(options.counts)
    global PATTERN_ELEMENTS
    PATTERN_ELEMENTS = tuple(options.pattern_elements)
    global PRESENCE_MATCHED
    PRESENCE_MATCHED = options.presence_matched
    held = benchmark_formulas()
    formulas = {f: c for f, c in hmdb_formulas(options.hmdb).items() if f not in held}
    rng = np.random.default_rng(1)
    names = sorted(formulas)
    names = [n for n in names
             if MASS_RANGE[0] <= formula_mass(row_of(formulas[n])) <= MASS_RANGE[1]]
    if options.limit:
        names = list(rng.choice(names, options.limit, replace=False))
    print(f"HMDB: {len(formulas)} distinct formulas outside the benchmarks, {len(names)} of "
          f"{MASS_RANGE[0]:g}-{MASS_RANGE[1]:g} Da", flush=True)
    jobs = [(n, row_of(formulas[n]), options.decoys, i) for i, n in enumerate(names)]
    if options.cache and options.cache.is_file():
        with open(options.cache, "rb") as f:
            sets = pickle.load(f)
    else:
        with multiprocessing.Pool(options.workers) as pool:
            sets = [s for s in pool.map(candidates_of, jobs, chunksize=20) if s is not None]
        if options.cache:
            with open(options.cache, "wb") as f:
                pickle.dump(sets, f)
    print(f"{len(sets)} candidate sets (the others removed by the default rules), "
          f"median {int(np.median([w.sum() for *_, w in sets]))} candidates", flush=True)
    if options.pattern_elements:
        sets = [pattern_matched(s) for s in sets]
    keep_prior_of(sets, options.workers)
    weights = weights_of(sets, formulas, options.lipid_weight)
    folds = rng.integers(0, options.folds, len(sets))

    def subset(mask: np.ndarray, weighted: bool = True) -> Queries:
        chosen = [s for s, m in zip(sets, mask) if m]
        return Queries(chosen, weights[mask] if weighted else np.ones(int(mask.sum())))

    print()
    grid = [(l, m) for l in options.l2 for m in options.smooth]
    print("| held out (mean ln P of the right formula) | "
          + " | ".join(f"l2 {l:g}, smooth {m:g}" for l, m in grid) + " | before | no prior |")
    print("|---|" + "---:|" * (len(grid) + 2))
    held_ll = {g: [] for g in grid}
    base_today, base_none = [], []
    for k in range(options.folds):
        train, test = subset(folds != k), subset(folds == k)
        for g in grid:
            held_ll[g].append(np.average(test.log_likelihoods(test.scores(fit(train, *g))), weights=test.qw))
        today = test.before()
        base_today.append(np.average(test.log_likelihoods(today), weights=test.qw))
        base_none.append(np.average(test.log_likelihoods(np.zeros(len(today))), weights=test.qw))
    print("| HMDB, weighted, mean of folds | " + " | ".join(f"{np.mean(held_ll[g]):.3f}" for g in grid)
          + f" | {np.mean(base_today):.3f} | {np.mean(base_none):.3f} |", flush=True)
    best = max(grid, key=lambda g: np.mean(held_ll[g]))
    theta = fit(subset(np.ones(len(sets), dtype=bool)), *best)

    external = massbank_formulas()
    ext_jobs = [(n, row_of(c), options.decoys, i) for i, (n, c) in enumerate(sorted(external.items()))]
    with multiprocessing.Pool(options.workers) as pool:
        ext_sets = [s for s in pool.map(candidates_of, ext_jobs, chunksize=20) if s is not None]
    if options.pattern_elements:
        ext_sets = [pattern_matched(s) for s in ext_sets]
    keep_prior_of(ext_sets, options.workers)
    ext = Queries(ext_sets, np.ones(len(ext_sets)))
    today = ext.before()
    ll_new = ext.log_likelihoods(ext.scores(theta))
    ll_today = ext.log_likelihoods(today)
    ll_none = ext.log_likelihoods(np.zeros(len(today)))

    def top1(s: np.ndarray) -> float:
        firsts = [s[a] >= np.max(s[a:b]) for a, b in zip(ext.start, list(ext.start[1:]) + [len(s)])]
        return 100 * np.mean(firsts)

    print(f"MassBank outside the ranking benchmark ({len(ext_sets)} formulas), fitted on all HMDB at "
          f"l2 {best[0]:g}, smooth {best[1]:g}: mean ln P {ll_new.mean():.3f}, before {ll_today.mean():.3f}, "
          f"no prior {ll_none.mean():.3f}")
    print(f"MassBank top-1 by prior alone: fitted {top1(ext.scores(theta)):.1f} %, before {top1(today):.1f} %")
    # How far the tables carry over to other compounds: a weight below 1
    # on them that fits MassBank better says HMDB's population is not its.
    tables_only = ext.scores(theta) - ext.offset
    print("MassBank mean ln P with the tables weighted by w: " + ", ".join(
        f"w {w:g}: {ext.log_likelihoods(ext.offset + w * tables_only).mean():.3f}" for w in (0.25, 0.5, 0.75, 1.0, 1.25)))
    # Which count tables carry over from HMDB to MassBank: a prevalence that
    # is HMDB's own (its endogenous metabolites) loses on the other set.
    print()
    print("MassBank mean ln P with one count table left out (0 throughout):")
    for name in COUNT_BINS:
        print(f"  without {name}: {ext.log_likelihoods(ext.scores(without(theta, [name]))).mean():.3f}")
    if options.drop:
        dropped = without(theta, options.drop)
        print(f"  without {' '.join(options.drop)}: {ext.log_likelihoods(ext.scores(dropped)).mean():.3f} "
              f"(top-1 by prior alone {top1(ext.scores(dropped)):.1f} %)")
        theta = dropped
    print()
    if options.weight != 1.0:
        print(f"the tables weighted by {options.weight:g}")
    print(table_text(options.weight * theta, options.drop))
    return 0


if __name__ == "__main__":
    sys.exit(main())
