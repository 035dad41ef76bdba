// The search's arguments from Python values: the alphabet and its ranges,
// windows, ions, selections and text layouts. Each returns false with the
// Python error set; what a user typed the package has checked already.
#pragma once

#include <Python.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/alphabet.hpp"
#include "core/candidate_text.hpp"
#include "core/composition_query.hpp"
#include "core/exact_search.hpp"
#include "sumform/_ext/rule_filter.hpp"
#include "sumform/_ext/sequences.hpp"

namespace sumforms {
namespace ext {

// 0 means no limit, as Python callers spell "none" most cheaply.
inline bool parseRowLimit(Py_ssize_t given, std::size_t& out) {
  if (given < 0) {
    PyErr_SetString(PyExc_ValueError, "row_limit must not be negative");
    return false;
  }
  out = given == 0 ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(given);
  return true;
}


// The alphabet of names, masses and valences, which must agree in length and
// hold what the core may assume (finite positive masses, valences >= 0).
inline bool parseAlphabet(PyObject* names, PyObject* masses, PyObject* valences, sumforms::Alphabet& out) {
  std::vector<std::string> symbols;
  std::vector<double> mass;
  std::vector<int32_t> valence;
  if (!parseSequence(names, "names", symbols, toString) || !parseSequence(masses, "masses", mass, toDouble) ||
      !parseSequence(valences, "valences", valence, toInt32))
    return false;
  if (mass.size() != symbols.size() || valence.size() != symbols.size() || symbols.empty()) {
    PyErr_SetString(PyExc_ValueError, "names, masses and valences: one of each per element, at least one");
    return false;
  }
  std::vector<sumforms::Element> elements;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (!(mass[i] > 0.0) || !std::isfinite(mass[i]) || valence[i] < 0) {
      PyErr_Format(PyExc_ValueError, "element %s: mass must be finite and positive, valence at least 0",
                   symbols[i].c_str());
      return false;
    }
    elements.push_back({symbols[i], mass[i], valence[i]});
  }
  out = sumforms::Alphabet(std::move(elements));
  return true;
}

inline bool parseRanges(PyObject* what, std::size_t width, std::vector<sumforms::ElementRange>& out) {
  std::vector<int32_t> bounds;
  if (!parseSequence(what, "ranges", bounds, toInt32)) return false;
  if (bounds.size() != 2 * width) {
    PyErr_Format(PyExc_ValueError, "ranges: %zu integers expected, got %zu", 2 * width, bounds.size());
    return false;
  }
  out.resize(width);
  for (std::size_t i = 0; i < width; ++i) {
    // Counts start at 0: the search's pruning bounds assume non-negative masses.
    if (bounds[2 * i] < 0) {
      PyErr_Format(PyExc_ValueError, "ranges: minimum %d of element %zu is negative", bounds[2 * i], i);
      return false;
    }
    out[i] = {bounds[2 * i], bounds[2 * i + 1]};
  }
  return true;
}

inline bool parseParity(int code, sumforms::ValenceParity& out) {
  switch (code) {
    case -1: out = sumforms::ValenceParity::Any; return true;
    case 0: out = sumforms::ValenceParity::Even; return true;
    case 1: out = sumforms::ValenceParity::Odd; return true;
  }
  PyErr_Format(PyExc_ValueError, "parity must be -1 (any), 0 (even) or 1 (odd), not %d", code);
  return false;
}

// Decomposers of recent alphabets (with their ranges), so that the masses of
// a batch share one set of tables. Touched only with the interpreter lock


inline bool parseColumns(PyObject* what, const char* name, std::size_t width, std::vector<int>& out) {
  if (!parseSequence(what, name, out, toInt)) return false;
  for (int column : out) {
    if (column < 0 || static_cast<std::size_t>(column) >= width) {
      PyErr_Format(PyExc_ValueError, "%s: column %d outside the alphabet", name, column);
      return false;
    }
  }
  return true;
}


// One search of a batch: M's mass window with the rules the search applies
// for its ion (parity, least dbe, the rules' filter or the legacy filter)
// and its row limit.
struct Window {
  double low = 0.0, high = -1.0;
  sumforms::ValenceParity parity = sumforms::ValenceParity::Any;
  double dbeMin = 0.0;
  bool legacySeven = false;
  sumforms::rule_calls::SharedFilter filter;  // the rules, when given in place of legacy_seven
  std::size_t rowLimit = std::numeric_limits<std::size_t>::max();
};

inline bool toWindow(PyObject* item, Window& out) {
  PyObject* tuple = tupleOf(item);
  if (tuple == NULL) return false;
  int parity = -1, legacySeven = 0;
  PyObject* filter = NULL;
  Py_ssize_t rowLimit = 0;
  // The fifth field is a rule_filter() capsule, or whether to apply the legacy filter.
  const bool parsed =
      PyArg_ParseTuple(tuple, "ddidOn;a window is (mass_low, mass_high, parity, dbe_min, filter, row_limit)",
                       &out.low, &out.high, &parity, &out.dbeMin, &filter, &rowLimit) != 0 &&
      (sumforms::rule_calls::filterOf(filter, out.filter) || (legacySeven = PyObject_IsTrue(filter)) >= 0);
  Py_DECREF(tuple);
  out.legacySeven = legacySeven > 0;
  return parsed && parseParity(parity, out.parity) && parseRowLimit(rowLimit, out.rowLimit);
}

// The searches of one call: many windows over one alphabet, each with its own
// buffer, searched in one stretch without the interpreter lock (so that a

// (molecules, added, lost, charge, name, index): Ion's terms, its name ("" when
// neutral) and its index among the query's ions.
inline bool toCandidateIon(PyObject* item, sumforms::CandidateIon& out) {
  PyObject* tuple = tupleOf(item);
  if (tuple == NULL) return false;
  PyObject* name = NULL;
  sumforms::IonTerms& terms = out.terms;
  int index = 0;
  const bool parsed = PyArg_ParseTuple(tuple, "ddddUi;an ion is (molecules, added, lost, charge, name, index)",
                                       &terms.molecules, &terms.added, &terms.lost, &terms.charge, &name, &index) != 0 &&
                      toString(name, out.name);
  Py_DECREF(tuple);
  out.index = index;
  return parsed;
}


// (order, limit): 0 search order, 1 by absolute error, 2 Hill order (with
// `hillColumns`); the first limit kept, -1 all.
inline bool parseSelection(int order, long long limit, bool hillAllowed, sumforms::CandidateSelection& out) {
  if (order < 0 || order > (hillAllowed ? 2 : 1)) {
    PyErr_SetString(PyExc_ValueError, hillAllowed ? "order: 0 search, 1 error, 2 Hill" : "order: 0 search, 1 error");
    return false;
  }
  out.order = static_cast<sumforms::CandidateOrder>(order);
  out.limit = limit < 0 ? -1 : static_cast<int64_t>(limit);
  return true;
}

// (with_carbon, without_carbon, carbon, delimiter, ion_columns, order, limit,


// The Hill order of an alphabet's columns, with and without carbon, and its
// carbon columns (alphabet indices).
struct HillColumns {
  std::vector<int> withCarbon, withoutCarbon, carbon;
};

// (carbon, with_carbon, without_carbon), each column once in the two orders.
inline bool parseHillColumns(PyObject* what, std::size_t width, HillColumns& out) {
  PyObject *carbon = NULL, *withCarbon = NULL, *withoutCarbon = NULL;
  PyObject* tuple = PySequence_Tuple(what);
  if (tuple == NULL) return false;
  bool ok = PyArg_ParseTuple(tuple, "OOO;hill_columns is (carbon, with_carbon, without_carbon)", &carbon, &withCarbon,
                             &withoutCarbon) != 0 &&
            parseColumns(withCarbon, "with_carbon", width, out.withCarbon) &&
            parseColumns(withoutCarbon, "without_carbon", width, out.withoutCarbon) &&
            parseColumns(carbon, "carbon", width, out.carbon);
  Py_DECREF(tuple);
  if (ok && (out.withCarbon.size() != width || out.withoutCarbon.size() != width)) {
    PyErr_SetString(PyExc_ValueError, "with_carbon and without_carbon: every column once");
    ok = false;
  }
  return ok;
}

// (delimiter, ion_columns, order, limit, (mass, error, mDa, ppm, dbe decimals)), with
// the alphabet and Hill order of the decomposer searched.
inline bool parseTextLayout(PyObject* what, const sumforms::Alphabet& alphabet, const HillColumns& hill,
                            sumforms::TextLayout& out) {
  PyObject* delimiterArg = NULL;
  int ionColumns = 0, order = 0;
  long long limit = -1;
  std::string delimiter;
  PyObject* tuple = tupleOf(what);
  if (tuple == NULL) return false;
  bool ok = PyArg_ParseTuple(tuple, "UpiL(iiiii);a text layout is (delimiter, ion_columns, order, limit, decimals)",
                             &delimiterArg, &ionColumns, &order, &limit, &out.massDecimals, &out.errorDecimals,
                             &out.mdaDecimals, &out.ppmDecimals, &out.dbeDecimals) != 0 &&
            toString(delimiterArg, delimiter) && parseSelection(order, limit, true, out.selection);
  Py_DECREF(tuple);
  if (ok && delimiter.size() != 1) {
    PyErr_SetString(PyExc_ValueError, "delimiter: one character");
    ok = false;
  }
  if (!ok) return false;
  try {
    out.alphabet = alphabet;
    out.withCarbon = hill.withCarbon;
    out.withoutCarbon = hill.withoutCarbon;
    out.carbon = hill.carbon;
    out.selection.hillColumns = hill.withCarbon;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  out.delimiter = delimiter[0];
  out.ionColumns = ionColumns != 0;
  return true;
}
}  // namespace ext
}  // namespace sumforms
