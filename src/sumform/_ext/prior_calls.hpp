// prior_penalties of sumform._core: the prior's penalty of each row of one
// alphabet and ion, as sumform.scoring's Scorer.penalties computes it in
// Python, so that a search scoring 10^5 candidates neither pays for a
// Composition per row nor holds the interpreter lock meanwhile.
//
// The values must equal the Python ones to the last bit, so the arithmetic
// follows it step by step: the failed rules (P short of its O and S counting
// as one) times the rule penalty, plus the
// monoisotopic term (per element present plus per atom, summed first), plus
// the formula-prior tables' sum (0.0 less each table's log-odds, in the
// tables' order). A table's bin is Python's bisect_right of value + 1e-9,
// probed as bisect probes, so that even an unsorted user table bins alike.
#pragma once

#include "pyglue/py_compat.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/alphabet.hpp"
#include "core/formula_rules.hpp"
#include "sumform/_ext/conversions.hpp"
#include "sumform/_ext/isotope_calls.hpp"
#include "sumform/_ext/sequences.hpp"
#include "sumform/_ext/without_lock.hpp"

namespace sumforms {
namespace prior_calls {

// What one formula-prior table reads of M.
enum class PriorFeatureKind { Count = 0, RatioToCarbon = 1, UnsaturationPerSize = 2 };

struct PriorTable {
  PriorFeatureKind kind = PriorFeatureKind::Count;
  std::string element;  // the counted element, or the ratio's numerator
  std::vector<double> edges, logOdds;
};

// The tolerance the tables were binned with (a ratio of exactly an edge
// lies above it whatever the division rounded to).
constexpr double kBinTolerance = 1e-9;

// Python's bisect.bisect_right, probe for probe.
inline std::size_t bisectRight(const std::vector<double>& edges, double value) {
  std::size_t lo = 0, hi = edges.size();
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (value < edges[mid])
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

struct PriorTerms {
  std::vector<FormulaRule> rules;
  double rulePenalty = 0.0;
  std::vector<std::string> monoisotopic;  // elements the pattern cannot count
  double perElementPresent = 0.0, perAtom = 0.0;
  // A formula with fewer O + S than this per P fails one rule more (0: off).
  int64_t phosphorusLigands = 0;
  std::vector<PriorTable> tables;
};

// The penalties of rows of one alphabet for one ion.
class PriorPenalties {
 public:
  PriorPenalties(const Alphabet& alphabet, const std::vector<std::string>& elements,
                 const std::vector<bool>& ambiguous, RuleIon ion, PriorTerms terms)
      : alphabet_(alphabet), rules_(alphabet, elements, ambiguous, ion, terms.rules), ion_(ion),
        terms_(std::move(terms)) {
    columnElement_.assign(elements.size(), -1);
    carbon_ = tracked("C", elements);
    phosphorus_ = tracked("P", elements);
    oxygen_ = tracked("O", elements);
    sulfur_ = tracked("S", elements);
    for (const std::string& element : terms_.monoisotopic) monoisotopic_.push_back(tracked(element, elements));
    for (const PriorTable& table : terms_.tables) {
      if (table.logOdds.size() <= table.edges.size())
        throw std::invalid_argument("prior_penalties: a table needs one log-odds more than edges");
      tableElement_.push_back(table.kind == PriorFeatureKind::UnsaturationPerSize ? -1
                                                                                  : tracked(table.element, elements));
      needsMass_ = needsMass_ || table.kind == PriorFeatureKind::UnsaturationPerSize;
    }
  }

  double of(const int32_t* row, std::vector<int64_t>& counts) const {
    counts.assign(trackedCount_, 0);
    for (std::size_t i = 0; i < columnElement_.size(); ++i)
      if (columnElement_[i] >= 0) counts[static_cast<std::size_t>(columnElement_[i])] += row[i];
    const RuleComposition c = rules_.composition(row);
    int64_t failed = 0;
    for (FormulaRule rule : terms_.rules) failed += passesRule(rule, c, ion_) ? 0 : 1;
    const int64_t phosphorus = counts[static_cast<std::size_t>(phosphorus_)];
    if (phosphorus > 0 && counts[static_cast<std::size_t>(oxygen_)] + counts[static_cast<std::size_t>(sulfur_)] <
                              terms_.phosphorusLigands * phosphorus)
      ++failed;
    double penalty = terms_.rulePenalty * static_cast<double>(failed);
    int64_t present = 0, atoms = 0;
    for (int element : monoisotopic_) {
      const int64_t n = counts[static_cast<std::size_t>(element)];
      present += n > 0 ? 1 : 0;
      atoms += n;
    }
    penalty += terms_.perElementPresent * static_cast<double>(present) + terms_.perAtom * static_cast<double>(atoms);
    if (terms_.tables.empty()) return penalty;
    const int64_t carbon = counts[static_cast<std::size_t>(carbon_)];
    const double mass = needsMass_ ? alphabet_.mass(row) : 0.0;
    double total = 0.0;
    for (std::size_t t = 0; t < terms_.tables.size(); ++t) {
      const PriorTable& table = terms_.tables[t];
      double value = 0.0;
      switch (table.kind) {
        case PriorFeatureKind::Count:
          value = static_cast<double>(counts[static_cast<std::size_t>(tableElement_[t])]);
          break;
        case PriorFeatureKind::RatioToCarbon:
          value = carbon != 0 ? static_cast<double>(counts[static_cast<std::size_t>(tableElement_[t])]) /
                                    static_cast<double>(carbon)
                              : std::numeric_limits<double>::infinity();
          break;
        case PriorFeatureKind::UnsaturationPerSize: {
          // dbe = (valence sum - 2 atoms + 2) / 2 of M, over M's mass^(2/3).
          const double dbe = static_cast<double>(c.valenceSum - 2 * c.atoms + 2) / 2.0;
          value = mass > 0 ? dbe / std::pow(mass, 2.0 / 3.0) : 0.0;
          break;
        }
      }
      total -= table.logOdds[bisectRight(table.edges, value + kBinTolerance)];
    }
    return penalty + total;
  }

 private:
  // The index of an element's merged count, its columns marked.
  int tracked(const std::string& element, const std::vector<std::string>& elements) {
    for (std::size_t k = 0; k < trackedNames_.size(); ++k)
      if (trackedNames_[k] == element) return static_cast<int>(k);
    const int index = static_cast<int>(trackedNames_.size());
    trackedNames_.push_back(element);
    trackedCount_ = trackedNames_.size();
    for (std::size_t i = 0; i < elements.size(); ++i)
      if (elements[i] == element) columnElement_[i] = index;
    return index;
  }

  Alphabet alphabet_;
  FormulaRules rules_;
  RuleIon ion_;
  PriorTerms terms_;
  std::vector<std::string> trackedNames_;
  std::size_t trackedCount_ = 0;
  std::vector<int> columnElement_;  // per column, its tracked element or -1
  int carbon_ = -1, phosphorus_ = -1, oxygen_ = -1, sulfur_ = -1;
  std::vector<int> monoisotopic_, tableElement_;
  bool needsMass_ = false;
};

// A table as (kind, element, edges, log_odds).
inline bool toPriorTable(PyObject* item, PriorTable& out) {
  int kind = 0;
  PyObject *element = NULL, *edges = NULL, *logOdds = NULL;
  if (!PyArg_ParseTuple(item, "iOOO:prior table", &kind, &element, &edges, &logOdds)) return false;
  if (kind < 0 || kind > 2) {
    PyErr_SetString(PyExc_ValueError, "prior_penalties: a table's kind is 0, 1 or 2");
    return false;
  }
  out.kind = static_cast<PriorFeatureKind>(kind);
  return ext::toString(element, out.element) && ext::parseSequence(edges, "edges", out.edges, ext::toDouble) &&
         ext::parseSequence(logOdds, "log_odds", out.logOdds, ext::toDouble);
}

// prior_penalties(names, masses, valences, elements, ambiguous, parity,
// intrinsic_charge, rules, rule_penalty, monoisotopic, per_element, per_atom,
// phosphorus_ligands, tables, rows, width, scored): a float per row, 0.0
// where not scored.
inline PyObject* priorPenalties(PyObject* self, PyObject* args) {
  (void)self;
  PyObject *names = NULL, *masses = NULL, *valences = NULL, *elementsArg = NULL, *ambiguousArg = NULL,
           *rulesArg = NULL, *monoArg = NULL, *tablesArg = NULL, *rowsArg = NULL, *scoredArg = NULL;
  RuleIon ion;
  long long intrinsicCharge = 0, phosphorusLigands = 0;
  PriorTerms terms;
  Py_ssize_t width = 0;
  if (!PyArg_ParseTuple(args, "OOOOOiLOdOddLOOnO:prior_penalties", &names, &masses, &valences, &elementsArg,
                        &ambiguousArg, &ion.parity, &intrinsicCharge, &rulesArg, &terms.rulePenalty, &monoArg,
                        &terms.perElementPresent, &terms.perAtom, &phosphorusLigands, &tablesArg, &rowsArg, &width,
                        &scoredArg))
    return NULL;
  ion.intrinsicCharge = intrinsicCharge;
  terms.phosphorusLigands = phosphorusLigands;
  Alphabet alphabet;
  std::vector<std::string> elements, ruleNames;
  std::vector<int> ambiguous, scored;
  if (!ext::parseAlphabet(names, masses, valences, alphabet) ||
      !ext::parseSequence(elementsArg, "elements", elements, ext::toString) ||
      !ext::parseSequence(ambiguousArg, "ambiguous", ambiguous, ext::toInt) ||
      !ext::parseSequence(rulesArg, "rules", ruleNames, ext::toString) ||
      !ext::parseSequence(monoArg, "monoisotopic", terms.monoisotopic, ext::toString) ||
      !ext::parseSequence(tablesArg, "tables", terms.tables, toPriorTable) ||
      !ext::parseSequence(scoredArg, "scored", scored, ext::toInt))
    return NULL;
  if (width < 0 || static_cast<std::size_t>(width) != alphabet.size() || elements.size() != alphabet.size()) {
    PyErr_SetString(PyExc_ValueError, "prior_penalties: one element per column and width columns expected");
    return NULL;
  }
  std::vector<int32_t> rows;
  if (!isotope_calls::forEachRow(rowsArg, static_cast<std::size_t>(width),
                                 [&](const int32_t* row) { rows.insert(rows.end(), row, row + width); }))
    return NULL;
  const std::size_t count = width == 0 ? scored.size() : rows.size() / static_cast<std::size_t>(width);
  if (scored.size() != count) {
    PyErr_SetString(PyExc_ValueError, "prior_penalties: one scored flag per row expected");
    return NULL;
  }
  std::vector<double> penalties;
  const bool computed = ext::runWithoutLock([&] {
    for (const std::string& name : ruleNames) terms.rules.push_back(formulaRuleNamed(name));
    const PriorPenalties prior(alphabet, elements, std::vector<bool>(ambiguous.begin(), ambiguous.end()), ion,
                               std::move(terms));
    penalties.assign(count, 0.0);
    std::vector<int64_t> scratch;
    for (std::size_t r = 0; r < count; ++r)
      if (scored[r]) penalties[r] = prior.of(rows.data() + r * static_cast<std::size_t>(width), scratch);
  });
  if (!computed) return NULL;
  return ext::floatList(penalties);
}

}  // namespace prior_calls
}  // namespace sumforms
