"""Ranking benchmark: how often sumform puts the right formula first from a
noisy measured isotope pattern, against ranking by mass error alone.

    python -P bench/ranking.py [--trials N] [--seed S] [--instrument orbitrap|qtof]
                               [--noise REL,PPM] [--drop-below SHARE] [--base-snr S/N] [--stray] [--oracle]

`./dev bench --ranking` runs it. Each compound's measured pattern is
simulated here, from natural abundances written below (not from the scorer's
own pattern code, so the test is not circular): the fine structure by
convolution, merged to the resolving power, then noise of 8 % relative
intensity and 2 ppm m/z (normal, one sigma), and peaks below 0.5 % of the
base peak dropped (`--noise` and `--drop-below` change these; with
`--base-snr`, weak peaks' m/z scatter more, see Simulation.mz_sigma_ppm). With
`--stray`, each pattern gets one stray peak of 3 % of the base peak, as a
co-eluting ion or noise would put there, at M+0.5, M+1.47 or M+1.7 in turn.
The measured m/z of the query is the noisy monoisotopic peak. Every compound is searched at 5 ppm over the same broad alphabet with
the default rules; a compound counts as kept when the default rules did not
remove its formula. `--oracle` ranks instead by the log-likelihood of the
simulation's own noise model (and the scorer's prior), which no scorer of
real spectra can know: the bound on what any isotope score reaches here.
"""

from __future__ import annotations

import argparse
import dataclasses
import math
import random
import sys
import time
import warnings
from typing import Optional

import sumform

ELEMENTS = "C0-60 H0-120 N0-10 O0-16 P0-3 S0-4 F0-8 Cl0-4 Br0-4"
PPM = 5.0
ELECTRON = 0.000548579909
# Stray peaks: where (u above the monoisotopic peak, per charge) and how
# high (of the base peak).
STRAY_OFFSETS = (0.5, 1.47, 1.7)
STRAY_HEIGHT = 0.03


@dataclasses.dataclass(frozen=True)
class Simulation:
    """How a measured pattern departs from the true one."""

    intensity_noise: float = 0.08  # relative, one sigma
    mz_noise_ppm: float = 2.0  # one sigma
    drop_below: float = 0.005  # of the base peak
    stray: bool = False
    base_snr: Optional[float] = None  # None: the m/z noise is the same for every peak

    def mz_sigma_ppm(self, share: float, resolution: float) -> float:
        """One sigma of a peak's m/z (ppm) at `share` of the base peak.
        With base_snr, the flat scatter (calibration, space charge) plus a
        centroid's own imprecision, about its width over twice its
        signal-to-noise ratio (Chen, Cottrell & Marshall, Chemom. Intell.
        Lab. Syst. 1 (1986) 51: the position's precision scales with
        FWHM / (S/N)), the noise the same under every peak."""
        if self.base_snr is None:
            return self.mz_noise_ppm
        centroid = 1e6 / (2 * resolution * self.base_snr * share)
        return math.hypot(self.mz_noise_ppm, centroid)

    def describe(self) -> str:
        stray = f", a {100 * STRAY_HEIGHT:g} % stray peak per pattern" if self.stray else ""
        snr = "" if self.base_snr is None else f" plus FWHM / (2 S/N), S/N {self.base_snr:g} at the base peak"
        return (f"noise {100 * self.intensity_noise:g} % intensity and {self.mz_noise_ppm:g} ppm{snr}, peaks below "
                f"{100 * self.drop_below:g} % dropped{stray}")

# Isotope masses (u) and natural abundances (IUPAC 2013 representative
# values, masses from AME 2016), of the atoms the compounds and ions use.
ISOTOPES = {
    "H": ((1.00782503223, 0.999885), (2.01410177812, 0.000115)),
    "C": ((12.0, 0.9893), (13.00335483507, 0.0107)),
    "N": ((14.00307400443, 0.99636), (15.00010889888, 0.00364)),
    "O": ((15.99491461957, 0.99757), (16.99913175650, 0.00038), (17.99915961286, 0.00205)),
    "F": ((18.99840316273, 1.0),),
    "P": ((30.97376199842, 1.0),),
    "S": ((31.9720711744, 0.9499), (32.9714589098, 0.0075), (33.967867004, 0.0425), (35.96708071, 0.0001)),
    "Cl": ((34.968852682, 0.7576), (36.965902602, 0.2424)),
    "Br": ((78.9183376, 0.5069), (80.9162897, 0.4931)),
}

# name, formula of M, ion: 48 drugs, metabolites, pesticides and lipids of
# 200-900 Da; 30 with S, Cl or Br.
COMPOUNDS = [
    ("reserpine", "C33H40N2O9", "[M+H]+"),
    ("verapamil", "C27H38N2O4", "[M+H]+"),
    ("erythromycin", "C37H67NO13", "[M+H]+"),
    ("tamoxifen", "C26H29NO", "[M+H]+"),
    ("simvastatin", "C25H38O5", "[M+H]+"),
    ("quercetin", "C15H10O7", "[M-H]-"),
    ("rutin", "C27H30O16", "[M-H]-"),
    ("strychnine", "C21H22N2O2", "[M+H]+"),
    ("cocaine", "C17H21NO4", "[M+H]+"),
    ("morphine", "C17H19NO3", "[M+H]+"),
    ("prednisolone", "C21H28O5", "[M+H]+"),
    ("cholesterol", "C27H46O", "[M+H-H2O]+"),
    ("tetracycline", "C22H24N2O8", "[M+H]+"),
    ("doxorubicin", "C27H29NO11", "[M+H]+"),
    ("paclitaxel", "C47H51NO14", "[M+H]+"),
    ("methotrexate", "C20H22N8O5", "[M+H]+"),
    ("PC 16:0/18:1", "C42H82NO8P", "[M+H]+"),
    ("ATP", "C10H16N5O13P3", "[M-H]-"),
    ("fluoxetine", "C17H18F3NO", "[M+H]+"),
    ("ciprofloxacin", "C17H18FN3O3", "[M+H]+"),
    ("atorvastatin", "C33H35FN2O5", "[M+H]+"),
    ("dexamethasone", "C22H29FO5", "[M+H]+"),
    ("risperidone", "C23H27FN4O2", "[M+H]+"),
    ("chlorpromazine", "C17H19ClN2S", "[M+H]+"),
    ("ketamine", "C13H16ClNO", "[M+H]+"),
    ("atrazine", "C8H14ClN5", "[M+H]+"),
    ("clozapine", "C18H19ClN4", "[M+H]+"),
    ("diclofenac", "C14H11Cl2NO2", "[M-H]-"),
    ("haloperidol", "C21H23ClFNO2", "[M+H]+"),
    ("glibenclamide", "C23H28ClN3O5S", "[M+H]+"),
    ("furosemide", "C12H11ClN2O5S", "[M-H]-"),
    ("hydrochlorothiazide", "C7H8ClN3O4S2", "[M-H]-"),
    ("triclosan", "C12H7Cl3O2", "[M-H]-"),
    ("losartan", "C22H23ClN6O", "[M+H]+"),
    ("sertraline", "C17H17Cl2N", "[M+H]+"),
    ("chloramphenicol", "C11H12Cl2N2O5", "[M-H]-"),
    ("chlorpyrifos", "C9H11Cl3NO3PS", "[M+H]+"),
    ("fipronil", "C12H4Cl2F6N4OS", "[M-H]-"),
    ("sildenafil", "C22H30N6O4S", "[M+H]+"),
    ("omeprazole", "C17H19N3O3S", "[M+H]+"),
    ("glutathione", "C10H17N3O6S", "[M+H]+"),
    ("celecoxib", "C17H14F3N3O2S", "[M-H]-"),
    ("montelukast", "C35H36ClNO3S", "[M+H]+"),
    ("bromazepam", "C14H10BrN3O", "[M+H]+"),
    ("bromocriptine", "C32H40BrN5O5", "[M+H]+"),
    ("ambroxol", "C13H18Br2N2O", "[M+H]+"),
    ("profenofos", "C11H15BrClO3PS", "[M+H]+"),
    ("tetrabromobisphenol A", "C15H12Br4O2", "[M-H]-"),
]

# ---------------------------------------------------------------- patterns

# Fine peaks below this probability are dropped while convolving, and peaks
# closer than this (u) are one: far below anything an instrument resolves.
_PRUNE = 1e-9
_SAME_MASS = 1e-7


def _combine(a: list[tuple[float, float]], b: list[tuple[float, float]]) -> list[tuple[float, float]]:
    products = sorted((ma + mb, pa * pb) for ma, pa in a for mb, pb in b if pa * pb >= _PRUNE)
    merged: list[list[float]] = []
    for mass, p in products:
        if merged and mass - merged[-1][0] < _SAME_MASS:
            merged[-1][1] += p
        else:
            merged.append([mass, p])
    return [(m, p) for m, p in merged]


def fine_structure(counts: dict[str, int]) -> list[tuple[float, float]]:
    """(mass, probability) of every isotopologue above the pruning floor."""
    peaks = [(0.0, 1.0)]
    for element, n in counts.items():
        single = list(ISOTOPES[element])
        for _ in range(n):
            peaks = _combine(peaks, single)
    return peaks


def centroids(fine: list[tuple[float, float]], resolution: float) -> list[tuple[float, float]]:
    """Fine peaks as an instrument of resolving power R shows them: peaks
    within one FWHM (m/R) of a centroid become one, at the weighted mean."""
    out: list[list[float]] = []
    for mass, p in fine:
        if out and mass - out[-1][0] < out[-1][0] / resolution:
            total = out[-1][1] + p
            out[-1][0] = (out[-1][0] * out[-1][1] + mass * p) / total
            out[-1][1] = total
        else:
            out.append([mass, p])
    return [(m, p) for m, p in out]


def ion_counts(formula: str, adduct: str) -> tuple[dict[str, int], int]:
    ion = sumform.parse_adduct(adduct)
    counts = {e: ion.molecules * n for e, n in sumform.parse_formula(formula).items()}
    for atoms, sign in ((ion.added, 1), (ion.lost, -1)):
        for e, n in atoms:
            counts[e] = counts.get(e, 0) + sign * n
    return {e: n for e, n in counts.items() if n}, ion.charge


def measured_pattern(formula: str, adduct: str, resolution: float, rng: random.Random, simulation: Simulation,
                     trial: int) -> list[tuple[float, float]]:
    counts, charge = ion_counts(formula, adduct)
    peaks = centroids(fine_structure(counts), resolution)
    top = max(p for _, p in peaks)
    noisy = []
    for mass, p in peaks:
        mz = (mass - charge * ELECTRON) / abs(charge)
        mz *= 1 + simulation.mz_sigma_ppm(p / top, resolution) * 1e-6 * rng.gauss(0, 1)
        noisy.append((mz, p * max(0.0, 1 + simulation.intensity_noise * rng.gauss(0, 1))))
    base = max(i for _, i in noisy)
    kept = [(mz, 100 * i / base) for mz, i in noisy if i >= simulation.drop_below * base]
    # The monoisotopic peak leads, whatever the noise did to the others.
    kept.sort()
    if simulation.stray:
        offset = STRAY_OFFSETS[trial % len(STRAY_OFFSETS)] / abs(charge)
        kept = sorted(kept + [(kept[0][0] + offset, 100 * STRAY_HEIGHT)])
    return kept


# ---------------------------------------------------------------- the simulation's own likelihood


def _normal_cdf(x: float) -> float:
    return 0.5 * math.erfc(-x / math.sqrt(2.0))


def simulation_likelihood(predicted: list[tuple[float, float]], peaks: list[tuple[float, float]],
                          simulation: Simulation, resolution: float) -> float:
    """The log-likelihood of measured peaks under the very noise model that
    simulated them, for a candidate's predicted pattern: each predicted peak
    (merged onto the nearest measured one within max(m/R, 5 sigma)) measured
    at c p (1 + rel z) and m/z normal, a predicted peak that is missing
    dropped below the floor, c the least-squares scale of the relative
    residuals. No scorer can know the simulation this well: ranked by it (and
    the scorer's prior), the benchmark shows what any isotope score can reach."""
    base = max(i for _, i in peaks)
    measured = [(mz, i / base) for mz, i in peaks]
    top = max(p for _, p in predicted)
    explained = [[0.0, 0.0] for _ in measured]  # intensity, intensity * m/z
    unexplained = []
    for mz, p in predicted:
        sigma = simulation.mz_sigma_ppm(p / top, resolution) * 1e-6 * mz
        near = min(range(len(measured)), key=lambda j: abs(measured[j][0] - mz))
        if abs(measured[near][0] - mz) <= max(mz / resolution, 5 * sigma):
            explained[near][0] += p / top
            explained[near][1] += mz * p / top
        else:
            unexplained.append(p / top)
    ratios = [i / e for (_, i), (e, _) in zip(measured, explained) if e > 0]
    if not ratios:
        return -math.inf
    scale = sum(r * r for r in ratios) / sum(ratios)
    rel, score = simulation.intensity_noise, 0.0
    for (mz, i), (e, moment) in zip(measured, explained):
        if e == 0:
            score -= 1e3  # a measured peak no isotopologue gives (stray peaks cost every candidate alike)
            continue
        score -= 0.5 * ((moment / e - mz) / (simulation.mz_sigma_ppm(e, resolution) * 1e-6 * mz)) ** 2
        p = scale * e
        score -= 0.5 * ((i / p - 1) / rel) ** 2 + math.log(p)
    for e in unexplained:
        if scale * e > 1e-4:
            score += math.log(max(_normal_cdf((simulation.drop_below / (scale * e) - 1) / rel), 1e-300))
    return score


# ---------------------------------------------------------------- ranking


def rank(candidates: list, formula: str) -> int | None:
    for position, candidate in enumerate(candidates, 1):
        if candidate.formula == formula:
            return position
    return None


def by_simulation_likelihood(candidates: list, adduct: str, peaks: list[tuple[float, float]],
                             simulation: Simulation, resolution: float) -> list:
    """The candidates (all scored in full) by simulation_likelihood plus the
    scorer's prior (score - isotope_score), best first."""
    def key(c) -> float:
        predicted = sumform.isotope_pattern(c.formula, adduct, resolution=resolution)
        return simulation_likelihood(predicted, peaks, simulation, resolution) + (c.score - c.isotope_score)
    return sorted((c for c in candidates if c.isotope_score > -math.inf), key=key, reverse=True)


def run(trials: int, seed: int, instrument: str, simulation: Simulation, options: dict,
        oracle: bool = False) -> int:
    resolution = sumform.score_settings(instrument)["resolution"]
    rng = random.Random(seed)
    totals = {"n": 0, "top1": 0, "top3": 0, "mass1": 0, "mass3": 0, "removed": 0, "outside": 0}
    started = time.perf_counter()
    print(f"{trials} trials per compound, seed {seed}, {instrument}, {PPM:g} ppm over {ELEMENTS}, default rules; "
          f"{simulation.describe()}")
    print()
    print(f"| compound | formula | ion | candidates | top-1 | top-3 | mass-only top-1 | mass-only top-3 |")
    print("|---|---|---|---:|---:|---:|---:|---:|")
    for name, text, adduct in COMPOUNDS:
        formula = sumform.hill(sumform.parse_formula(text))
        row = {"top1": 0, "top3": 0, "mass1": 0, "mass3": 0}
        sizes = []
        for trial in range(trials):
            peaks = measured_pattern(text, adduct, resolution, rng, simulation, trial)
            query = peaks[0][0]
            by_mass = sumform.find(query, ppm=PPM, adduct=adduct, elements=ELEMENTS)
            by_score = sumform.find(query, ppm=PPM, adduct=adduct, elements=ELEMENTS, peaks=peaks,
                                    instrument=instrument, **options)
            if oracle:
                by_score = by_simulation_likelihood(by_score, adduct, peaks, simulation, resolution)
            sizes.append(len(by_mass))
            mass_rank, score_rank = rank(by_mass, formula), rank(by_score, formula)
            if mass_rank is None:
                # Outside the window, or removed by the rules?
                wide = sumform.find(query, ppm=PPM, adduct=adduct, elements=ELEMENTS, rule="none")
                if rank(wide, formula) is not None:
                    totals["removed"] += 1
                else:
                    totals["outside"] += 1
                continue
            row["top1"] += score_rank == 1
            row["top3"] += score_rank <= 3
            row["mass1"] += mass_rank == 1
            row["mass3"] += mass_rank <= 3
        for key in row:
            totals[key] += row[key]
        totals["n"] += trials
        cells = [f"{100 * row[k] / trials:.0f} %" for k in ("top1", "top3", "mass1", "mass3")]
        print(f"| {name} | {formula} | {adduct} | {round(sum(sizes) / trials)} | " + " | ".join(cells) + " |",
              flush=True)
    n = totals["n"]
    cells = [f"**{100 * totals[k] / n:.1f} %**" for k in ("top1", "top3", "mass1", "mass3")]
    print(f"| **all {len(COMPOUNDS)}** | | | | " + " | ".join(cells) + " |")
    print()
    print(f"right formula removed by the default rules: {totals['removed']} of {n}; outside the "
          f"{PPM:g} ppm window (m/z noise): {totals['outside']}; "
          f"{time.perf_counter() - started:.1f} s")
    return 0 if totals["removed"] == 0 else 1


def main() -> int:
    # The alphabet is fixed on purpose; at high noise the pattern's M+1 calls
    # for Si now and then, which is no news here.
    warnings.simplefilter("ignore", sumform.PatternElementWarning)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trials", type=int, default=10, help="noisy patterns per compound (default 10)")
    parser.add_argument("--seed", type=int, default=2007, help="seed of the noise (default 2007)")
    parser.add_argument("--instrument", choices=("orbitrap", "qtof"), default="orbitrap")
    parser.add_argument("--noise", type=_noise, metavar="REL,PPM",
                        help="intensity noise (relative) and m/z noise (ppm), one sigma each (default 0.08,2)")
    parser.add_argument("--drop-below", type=float, metavar="SHARE",
                        help="peaks below this share of the base peak are dropped (default 0.005)")
    parser.add_argument("--base-snr", type=float, metavar="S/N",
                        help="m/z scatter growing as peaks weaken: the flat ppm plus FWHM / (2 S/N), S/N this at "
                             "the base peak and in proportion below (default: flat)")
    parser.add_argument("--stray", action="store_true",
                        help="one stray peak of 3 %% of the base peak per pattern, at M+0.5, M+1.47 or M+1.7 in turn")
    parser.add_argument("--oracle", action="store_true",
                        help="rank by the simulation's own noise model (plus the prior): what any score can reach")
    parser.add_argument("--setting", action="append", default=[], metavar="NAME=VALUE",
                        help="a score setting other than the instrument's (repeatable)")
    parser.add_argument("--prior", help="rules of the prior (default the scorer's; none: no prior at all)")
    parser.add_argument("--prior-penalty", type=float, help="nats per prior rule failed (default the scorer's)")
    options = parser.parse_args()
    find_options: dict = {}
    if options.setting:
        find_options["score_settings"] = {
            name: (value if name == "intensity_model" else float(value))
            for name, _, value in (item.partition("=") for item in options.setting)
        }
    if options.prior == "none":
        # No prior at all: neither rules nor the penalties of F, P and I.
        find_options.update(prior=None, monoisotopic_penalty=(0.0, 0.0))
    elif options.prior is not None:
        find_options["prior"] = options.prior
    if options.prior_penalty is not None:
        find_options["prior_penalty"] = options.prior_penalty
    simulation = Simulation(stray=options.stray)
    if options.noise is not None:
        simulation = dataclasses.replace(simulation, intensity_noise=options.noise[0], mz_noise_ppm=options.noise[1])
    if options.drop_below is not None:
        simulation = dataclasses.replace(simulation, drop_below=options.drop_below)
    if options.base_snr is not None:
        simulation = dataclasses.replace(simulation, base_snr=options.base_snr)
    if options.oracle:
        # Every candidate scored in full, so that the ranking is the likelihood's alone.
        find_options["score_settings"] = {**find_options.get("score_settings", {}),
                                          "fine_structure_candidates": 10 ** 6, "prescore_margin": 1e12}
    return run(options.trials, options.seed, options.instrument, simulation, find_options, options.oracle)


def _noise(text: str) -> tuple[float, float]:
    relative, comma, ppm = text.partition(",")
    try:
        if not comma:
            raise ValueError
        return float(relative), float(ppm)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected REL,PPM such as 0.10,2, not {text!r}") from None


if __name__ == "__main__":
    sys.exit(main())
