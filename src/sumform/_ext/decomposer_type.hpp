// sumform._core.Decomposer: the search of one alphabet and its ranges, made
// once per plan. It owns the decomposer's tables (they go when the last
// object or running call holding them goes) and the alphabet's Hill order,
// so that its methods take only what changes from call to call: windows,
// what to make of their rows, a stop flag.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/alphabet.hpp"
#include "core/candidate_text.hpp"
#include "core/composition_query.hpp"
#include "core/decompose.hpp"
#include "sumform/_ext/array_result.hpp"
#include "sumform/_ext/candidates.hpp"
#include "sumform/_ext/conversions.hpp"
#include "sumform/_ext/isotope_calls.hpp"
#include "sumform/_ext/rows.hpp"
#include "sumform/_ext/sequences.hpp"
#include "sumform/_ext/text_output.hpp"
#include "sumform/_ext/window_search.hpp"
#include "sumform/_ext/without_lock.hpp"

namespace sumforms {
namespace ext {

// sumform.Candidate's base, and the class the decomposers make (the base
// until the package registers its subclass). Both owned here.
inline PyTypeObject* candidateType = NULL;
inline PyTypeObject* candidateClass = NULL;

// The namedtuple types the methods take and give, made by the module's init.
inline PyObject* columnsType = NULL;


struct DecomposerState {
  std::shared_ptr<const sumforms::Decomposer> decomposer;
  HillColumns hill;
};

struct DecomposerObject {
  PyObject_HEAD
  DecomposerState* state;
  PyObject* names;      // a tuple of str, alphabet order: the candidates' counts keys
  PyObject* arguments;  // the constructor's, for pickling
};

inline DecomposerObject* decomposerOf(PyObject* self) { return reinterpret_cast<DecomposerObject*>(self); }

inline PyObject* decomposerNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"names", "masses", "valences", "ranges", "hill_columns", NULL};
  PyObject *names = NULL, *masses = NULL, *valences = NULL, *rangesArg = NULL, *hillArg = NULL;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOO:Decomposer", const_cast<char**>(keywords), &names, &masses,
                                   &valences, &rangesArg, &hillArg))
    return NULL;
  sumforms::Alphabet alphabet;
  std::vector<sumforms::ElementRange> ranges;
  std::unique_ptr<DecomposerState> state;
  try {
    state.reset(new DecomposerState());
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  if (!parseAlphabet(names, masses, valences, alphabet) || !parseRanges(rangesArg, alphabet.size(), ranges) ||
      !parseHillColumns(hillArg, alphabet.size(), state->hill))
    return NULL;
  PyObject* nameTuple = PySequence_Tuple(names);
  PyObject* arguments = nameTuple == NULL ? NULL : Py_BuildValue("(OOOOO)", names, masses, valences, rangesArg, hillArg);
  bool built = arguments != NULL;
  try {
    if (built) state->decomposer = std::make_shared<const sumforms::Decomposer>(std::move(alphabet), std::move(ranges));
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    built = false;
  }
  PyObject* self = built ? type->tp_alloc(type, 0) : NULL;
  if (self == NULL) {
    Py_XDECREF(nameTuple);
    Py_XDECREF(arguments);
    return NULL;
  }
  decomposerOf(self)->state = state.release();
  decomposerOf(self)->names = nameTuple;
  decomposerOf(self)->arguments = arguments;
  return self;
}

inline void decomposerDealloc(PyObject* self) {
  delete decomposerOf(self)->state;
  Py_XDECREF(decomposerOf(self)->names);
  Py_XDECREF(decomposerOf(self)->arguments);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

inline const DecomposerState& stateOf(PyObject* self) { return *decomposerOf(self)->state; }

// The arguments of a search method that starts (windows, dbe_max, ...): its
// own after those, then an optional stop. `format` and `keywords` spell all
// of them ("Od" first, "|O" last); the method's own go into `own`, in
// order, and `check()` validates them before the windows and stop are
// parsed into `search`. False with the error set.
template <class Check, class... Own>
inline bool parseSearchArguments(PyObject* args, PyObject* kwargs, const char* format, const char* const* keywords,
                                 WindowSearch& search, Check&& check, Own*... own) {
  PyObject *windows = NULL, *stop = Py_None;
  double dbeMax = 0.0;
  return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &windows, &dbeMax, own...,
                                     &stop) &&
         check() && search.parse(windows, dbeMax, stop);
}

inline bool nothingToCheck() { return true; }

// The arguments of search_columns and search_candidates, (windows, dbe_max,
// order, limit, entries, stop=None), as `format` and `keywords` spell them
// (search_candidates' by_error is order 1, by error, when true): the
// selection, the windows into `search`, then the entries against them by
// `parser`, which holds their ions. False with the error set.
inline bool parseEntriesArguments(PyObject* args, PyObject* kwargs, const char* format, const char* const* keywords,
                                  WindowSearch& search, EntryParser& parser, sumforms::CandidateSelection& selection,
                                  std::vector<ValueEntry>& entries) {
  PyObject* entriesArg = NULL;
  int order = 0;
  long long limit = -1;
  return parseSearchArguments(
             args, kwargs, format, keywords, search,
             [&] { return parseSelection(order, limit, false, selection); }, &order, &limit, &entriesArg) &&
         parser.parse(entriesArg, entries);
}

// search_windows(windows, dbe_max, stop=None)
inline PyObject* decomposerSearchWindows(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"windows", "dbe_max", "stop", NULL};
  WindowSearch search(stateOf(self).decomposer);
  if (!parseSearchArguments(args, kwargs, "Od|O:search_windows", keywords, search, nothingToCheck) ||
      !search.run([](sumforms::SearchControl) { return sumforms::SearchStatus::Complete; }))
    return NULL;
  return search.rowsList();
}

// (rows, made) of a search whose `made` is a new reference or NULL.
inline PyObject* rowsAnd(WindowSearch& search, PyObject* made) {
  PyObject* rows = made == NULL ? NULL : search.rowsList();
  PyObject* result = rows == NULL ? NULL : PyTuple_Pack(2, rows, made);
  Py_XDECREF(rows);
  Py_XDECREF(made);
  return result;
}

// search_text(windows, dbe_max, layout, entries, stop=None)
inline PyObject* decomposerSearchText(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"windows", "dbe_max", "layout", "entries", "stop", NULL};
  PyObject *layout = NULL, *entries = NULL;
  const DecomposerState& state = stateOf(self);
  WindowSearch search(state.decomposer);
  if (!parseSearchArguments(args, kwargs, "OdOO|O:search_text", keywords, search, nothingToCheck, &layout, &entries))
    return NULL;
  return rowsAnd(search, searchText(search, state.hill, layout, entries));
}

// The search's windows, then the columns of the entries' values written
// beside it without the interpreter lock. False with the error set.
inline bool searchColumnsOf(WindowSearch& search, const sumforms::CandidateSelection& selection,
                            const std::vector<ValueEntry>& entries,
                            std::unique_ptr<sumforms::CandidateColumns>& columns) {
  auto write = [&](sumforms::SearchControl) {
    // The thread's order buffers serve every chunk it writes (a batch's
    // worker, or the caller's thread); they hold at most the order of a
    // value of kGatheredRows rows.
    thread_local sumforms::ErrorOrderBuffers buffers;
    columns.reset(new sumforms::CandidateColumns(static_cast<int>(search.alphabet().size())));
    std::size_t rows = 0;
    for (const ValueEntry& entry : entries)
      if (entry.made) rows += sumforms::keptRows(selection, entry.found);
    sumforms::reserveCandidateColumns(*columns, rows);
    for (const ValueEntry& entry : entries) {
      if (entry.made) {
        sumforms::appendCandidateColumns(search.alphabet(), selection, entry.measured, entry.found, *columns,
                                         buffers);
      } else {
        columns->offsets.push_back(columns->offsets.back());
      }
    }
    return sumforms::SearchStatus::Complete;
  };
  return search.run(write);
}

// search_columns(windows, dbe_max, order, limit, entries, stop=None)
inline PyObject* decomposerSearchColumns(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"windows", "dbe_max", "order", "limit", "entries", "stop", NULL};
  WindowSearch search(stateOf(self).decomposer);
  EntryParser parser(search, false);
  sumforms::CandidateSelection selection;
  std::vector<ValueEntry> entries;
  std::unique_ptr<sumforms::CandidateColumns> columns;
  if (!parseEntriesArguments(args, kwargs, "OdiLO|O:search_columns", keywords, search, parser, selection, entries) ||
      !searchColumnsOf(search, selection, entries, columns))
    return NULL;
  PyObject* named = namedTupleOf(columnsType, columnsTuple(std::move(columns)));
  return rowsAnd(search, named);
}

// search_array(dbe_max, order, limit, parts, layout, measured, windows, stop=None):
// what stays the same from value to value first, so that a plan binds it once.
inline PyObject* decomposerSearchArray(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"dbe_max", "order", "limit", "parts", "layout", "measured", "windows", "stop", NULL};
  PyObject *parts = NULL, *layoutArg = NULL, *windows = NULL, *stop = Py_None;
  double dbeMax = 0.0, measured = 0.0;
  int order = 0;
  long long limit = -1;
  WindowSearch search(stateOf(self).decomposer);
  sumforms::CandidateSelection selection;
  ArrayLayout layout;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "diLOOdO|O:search_array", const_cast<char**>(keywords), &dbeMax,
                                   &order, &limit, &parts, &layoutArg, &measured, &windows, &stop) ||
      !parseSelection(order, limit, false, selection) || !parseArrayLayout(layoutArg, layout) ||
      !search.parse(windows, dbeMax, stop))
    return NULL;
  std::vector<ValueEntry> entries;
  EntryParser parser(search, false);
  try {
    entries.resize(1);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  std::unique_ptr<sumforms::CandidateColumns> columns;
  if (!parser.value(measured, parts, entries[0]) || !searchColumnsOf(search, selection, entries, columns)) return NULL;
  ColumnObjects made;
  return rowsAnd(search, made.make(std::move(columns)) ? arrayResultOf(layout, made) : NULL);
}

// search_candidates(windows, dbe_max, by_error, limit, entries, stop=None)
inline PyObject* decomposerSearchCandidates(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"windows", "dbe_max", "by_error", "limit", "entries", "stop", NULL};
  const DecomposerState& state = stateOf(self);
  WindowSearch search(state.decomposer);
  EntryParser parser(search, false);
  sumforms::CandidateSelection selection;
  std::vector<ValueEntry> entries;
  if (!parseEntriesArguments(args, kwargs, "OdpLO|O:search_candidates", keywords, search, parser, selection, entries))
    return NULL;
  for (const ValueEntry& entry : entries) {
    if (entry.made && entry.found.size() != 1) {
      PyErr_SetString(PyExc_ValueError, "search_candidates: an entry has one part");
      return NULL;
    }
  }
  // Each value's rows measured and ordered by the search's call, without the
  // interpreter lock; only the lists themselves are made with it. A window
  // that only one value reads gives that value's block its rows, an
  // exact-size block already (or the search's own large buffer), rather
  // than a copy; the window's Rows then shares them.
  std::vector<std::unique_ptr<sumforms::python::CandidateBlock>> blocks;
  std::vector<std::size_t> readers;
  auto measure = [&](sumforms::SearchControl) {
    blocks.resize(entries.size());
    readers.assign(search.windows(), 0);
    for (const ValueEntry& entry : entries)
      if (entry.made) ++readers[entry.windows[0]];
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!entries[i].made) continue;
      const sumforms::IonRows& part = entries[i].found[0];
      const std::size_t window = entries[i].windows[0];
      sumforms::python::CandidateSource source;
      source.measured = entries[i].measured;
      source.ion = part.ion->terms;
      source.neutral = part.ion->name.empty();
      source.withCarbon = state.hill.withCarbon;
      source.withoutCarbon = state.hill.withoutCarbon;
      source.carbon = state.hill.carbon;
      source.sortByError = selection.order == sumforms::CandidateOrder::Error;
      source.limit = selection.limit;
      blocks[i] = sumforms::python::measuredBlock(
          search.alphabet(), std::move(source),
          readers[window] == 1 ? search.takeRows(window) : sumforms::RowBuffer(*part.rows));
    }
    return sumforms::SearchStatus::Complete;
  };
  if (!search.run(measure)) return NULL;
  PyObject* lists = PyList_New(static_cast<Py_ssize_t>(entries.size()));
  // The adduct's name made once per ion (the entries share their ions):
  // these objects are made with the interpreter lock held.
  const sumforms::CandidateIon* named = nullptr;
  PyObject* adduct = NULL;
  for (std::size_t i = 0; lists != NULL && i < entries.size(); ++i) {
    PyObject* made = Py_None;
    if (blocks[i]) {
      const sumforms::CandidateIon* ion = entries[i].found[0].ion;
      if (ion != named) {
        Py_XDECREF(adduct);
        adduct = PyUnicode_FromStringAndSize(ion->name.data(), static_cast<Py_ssize_t>(ion->name.size()));
        named = adduct == NULL ? nullptr : ion;
      }
      sumforms::python::CandidateBlock* block = blocks[i].get();
      made = adduct == NULL ? NULL
                            : sumforms::python::candidateListOf(std::move(blocks[i]), candidateClass,
                                                                decomposerOf(self)->names, adduct);
      const std::size_t window = entries[i].windows[0];
      if (made != NULL && readers[window] == 1) {
        try {
          search.heldBy(window, sumforms::python::heldRows(block));
        } catch (const std::bad_alloc&) {
          Py_CLEAR(made);
          PyErr_NoMemory();
        }
      }
    } else {
      Py_INCREF(made);
    }
    if (made == NULL) Py_CLEAR(lists);
    else PyList_SET_ITEM(lists, static_cast<Py_ssize_t>(i), made);
  }
  Py_XDECREF(adduct);
  return rowsAnd(search, lists);
}

// Rows that Python gives (a sequence of count rows or an int32 buffer of one
// column per element) appended to `rows`; a negative count is refused.
inline bool appendCountRows(PyObject* given, std::size_t width, sumforms::RowBuffer& rows) {
  return sumforms::isotope_calls::forEachRow(given, width, [&](const int32_t* row) {
    if (std::any_of(row, row + width, [](int32_t n) { return n < 0; }))
      throw std::invalid_argument("rows: a negative count");
    rows.append(row);
  });
}

// columns(parts, measured, order, limit): the columns of rows that Python
// chose, as search_columns makes those of a search.
inline PyObject* decomposerColumns(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"parts", "measured", "order", "limit", NULL};
  PyObject* partsArg = NULL;
  double measured = 0.0;
  int order = 0;
  long long limit = -1;
  const DecomposerState& state = stateOf(self);
  const sumforms::Alphabet& alphabet = state.decomposer->alphabet();
  const std::size_t width = alphabet.size();
  sumforms::CandidateSelection selection;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OdiL:columns", const_cast<char**>(keywords), &partsArg, &measured,
                                   &order, &limit) ||
      !parseSelection(order, limit, true, selection))
    return NULL;
  std::deque<sumforms::RowBuffer> rows;
  std::deque<sumforms::CandidateIon> ions;
  std::vector<sumforms::IonRows> found;
  const bool parsed = parseSequence(partsArg, "parts", found, [&](PyObject* item, sumforms::IonRows& part) {
    PyObject *rowsArg = NULL, *ionArg = NULL;
    PyObject* pair = PySequence_Tuple(item);
    bool ok = pair != NULL && PyArg_ParseTuple(pair, "OO;a part is (rows, ion)", &rowsArg, &ionArg) != 0;
    try {
      if (ok) {
        rows.emplace_back(static_cast<int>(width));
        ions.emplace_back();
      }
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      ok = false;
    }
    ok = ok && toCandidateIon(ionArg, ions.back()) && appendCountRows(rowsArg, width, rows.back());
    Py_XDECREF(pair);
    if (ok) part = {&rows.back(), &ions.back()};
    return ok;
  });
  if (!parsed) return NULL;
  std::unique_ptr<sumforms::CandidateColumns> columns;
  try {
    selection.hillColumns = state.hill.withCarbon;
    columns.reset(new sumforms::CandidateColumns(static_cast<int>(width)));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  if (!runWithoutLock([&] { sumforms::appendCandidateColumns(alphabet, selection, measured, found, *columns); }))
    return NULL;
  PyObject* named = namedTupleOf(columnsType, columnsTuple(std::move(columns)));
  return named;
}

// Scores by row from two sequences of floats, or none when both are None;
// scores without isotope_scores (an MS/MS score without peaks) leave those None.
inline bool parseRowScores(PyObject* isotope, PyObject* combined, std::size_t rows, sumforms::python::RowScores& out) {
  if (isotope == Py_None && combined == Py_None) return true;
  if ((isotope != Py_None && !parseSequence(isotope, "isotope_scores", out.isotope, toDouble)) ||
      !parseSequence(combined, "scores", out.combined, toDouble))
    return false;
  if ((isotope == Py_None || out.isotope.size() == rows) && out.combined.size() == rows) return true;
  PyErr_SetString(PyExc_ValueError, "isotope_scores and scores: one of each per row");
  return false;
}

// candidates(rows, ion, measured, by_error=False, limit=-1, isotope_scores=None,
// scores=None, prescores=None, explained=None, poor_fits=None, msms_scores=None,
// explained_intensities=None, fragments=None): candidates of rows that Python
// chose (those the rules kept), made as the searches make their own.
inline PyObject* decomposerCandidates(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"rows",   "ion",       "measured", "by_error", "limit", "isotope_scores",
                                   "scores", "prescores", "explained", "poor_fits", "msms_scores",
                                   "explained_intensities", "fragments", NULL};
  PyObject *rowsArg = NULL, *ionArg = NULL, *isotope = Py_None, *combined = Py_None, *prescores = Py_None;
  PyObject *explained = Py_None, *poorFits = Py_None, *msms = Py_None, *explainedIntensities = Py_None;
  PyObject* fragments = Py_None;
  int byError = 0;
  sumforms::python::CandidateSource source;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOd|pLOOOOOOOO:candidates", const_cast<char**>(keywords), &rowsArg,
                                   &ionArg, &source.measured, &byError, &source.limit, &isotope, &combined,
                                   &prescores, &explained, &poorFits, &msms, &explainedIntensities, &fragments))
    return NULL;
  const DecomposerState& state = stateOf(self);
  const sumforms::Alphabet& alphabet = state.decomposer->alphabet();
  const std::size_t width = alphabet.size();
  sumforms::CandidateIon ion;
  sumforms::RowBuffer rows(static_cast<int>(width));
  sumforms::python::RowScores scores;
  if (!toCandidateIon(ionArg, ion) || !appendCountRows(rowsArg, width, rows) ||
      !parseRowScores(isotope, combined, rows.rows(), scores))
    return NULL;
  if (prescores != Py_None) {
    if (!parseSequence(prescores, "prescores", scores.prescore, toDouble)) return NULL;
    if (scores.combined.size() != rows.rows() || scores.prescore.size() != rows.rows()) {
      PyErr_SetString(PyExc_ValueError, "prescores: one per row, with the scores");
      return NULL;
    }
    source.sortByScore = true;
  }
  if (explained != Py_None || poorFits != Py_None) {
    if (!parseSequence(explained, "explained", scores.explained, toDouble) ||
        !parseSequence(poorFits, "poor_fits", scores.poorFit, toInt32))
      return NULL;
    if (scores.combined.size() != rows.rows() || scores.explained.size() != rows.rows() ||
        scores.poorFit.size() != rows.rows()) {
      PyErr_SetString(PyExc_ValueError, "explained and poor_fits: one of each per row, with the scores");
      return NULL;
    }
  }
  if (msms != Py_None || explainedIntensities != Py_None || fragments != Py_None) {
    if (!parseSequence(msms, "msms_scores", scores.msms, toDouble) ||
        !parseSequence(explainedIntensities, "explained_intensities", scores.explainedIntensity, toDouble))
      return NULL;
    if (scores.combined.size() != rows.rows() || scores.msms.size() != rows.rows() ||
        scores.explainedIntensity.size() != rows.rows() || !PyList_Check(fragments) ||
        static_cast<std::size_t>(PyList_GET_SIZE(fragments)) != rows.rows()) {
      PyErr_SetString(PyExc_ValueError, "msms_scores, explained_intensities and fragments (a list): one of each per"
                                        " row, with the scores");
      return NULL;
    }
    source.fragments = fragments;
  }
  PyObject* adduct = PyUnicode_FromStringAndSize(ion.name.data(), static_cast<Py_ssize_t>(ion.name.size()));
  if (adduct == NULL) return NULL;
  source.type = candidateClass;
  source.names = decomposerOf(self)->names;
  source.adduct = adduct;
  source.ion = ion.terms;
  source.neutral = ion.name.empty();
  source.sortByError = byError != 0;
  PyObject* result = NULL;
  try {
    source.withCarbon = state.hill.withCarbon;
    source.withoutCarbon = state.hill.withoutCarbon;
    source.carbon = state.hill.carbon;
    result = sumforms::python::buildCandidates(alphabet, std::move(source), std::move(rows), std::move(scores));
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  }
  Py_DECREF(adduct);
  return result;
}

// Roughly the bytes of the tables held now: per composition its counts and
// its residue entry (value, mass, count).
inline PyObject* decomposerTableBytes(PyObject* self, void* unused) {
  (void)unused;
  const sumforms::Decomposer& d = *stateOf(self).decomposer;
  const std::size_t perComposition = d.layout().table.size() * sizeof(int32_t) + 2 * sizeof(double) + sizeof(int64_t);
  return PyLong_FromSize_t(d.tableSize() * perComposition);
}

inline PyObject* decomposerReduce(PyObject* self, PyObject* unused) {
  (void)unused;
  return Py_BuildValue("(OO)", reinterpret_cast<PyObject*>(Py_TYPE(self)), decomposerOf(self)->arguments);
}

inline PyMethodDef* decomposerMethods() {
  static PyMethodDef methods[] = {
      {"search_windows", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&decomposerSearchWindows)),
       METH_VARARGS | METH_KEYWORDS,
       "search_windows(windows, dbe_max, stop=None) -> list[Rows]\n\n"
       "The rows of each Window (mass_low, mass_high, parity, dbe_min, filter, row_limit),\n"
       "in one call without the interpreter lock. row_limit (0: none) bounds the window's\n"
       "rows: a search that finds more keeps its first row_limit rows and ends, its Rows\n"
       "marked truncated. A set Stop ends the call with KeyboardInterrupt."},
      {"search_text", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&decomposerSearchText)),
       METH_VARARGS | METH_KEYWORDS,
       "search_text(windows, dbe_max, layout, entries, stop=None) -> (rows, (text, ends))\n\n"
       "search_windows(), and the lines of every entry, [None | (prefix, measured,\n"
       "[(Ion, window), ...])], one after the other in one Text (UTF-8): a line per candidate\n"
       "of those windows, prefix then formula, [adduct,] mass, [m/z,] error in u and mDa, ppm\n"
       "and dbe. ends[i]: where entry i's lines end (they start at the end before), None\n"
       "where the entry is None.\n"
       "layout: a TextLayout (delimiter, ion_columns, order, limit, decimals); order 0\n"
       "search, 1 by absolute error, 2 Hill counts; the first limit lines kept (-1: all)."},
      {"search_columns", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&decomposerSearchColumns)),
       METH_VARARGS | METH_KEYWORDS,
       "search_columns(windows, dbe_max, order, limit, entries, stop=None) -> (rows, Columns)\n\n"
       "search_windows(), and the candidates of each entry, [None | (measured, [(Ion, window),\n"
       "...])], ordered (0 search, 1 by absolute error) and cut at limit (-1: all), as\n"
       "Columns: entry v's are rows offsets[v] to offsets[v + 1] of counts (a Rows), mass\n"
       "and mz (float64) and ion (int32, the ion's index), the last three Columns (read-only buffers)."},
      {"search_array", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&decomposerSearchArray)),
       METH_VARARGS | METH_KEYWORDS,
       "search_array(dbe_max, order, limit, parts, layout, measured, windows, stop=None) -> (rows, result)\n\n"
       "search_columns() of one entry, (measured, parts), its columns made\n"
       "into the result: layout is (type, elements, adducts, asarray, frombuffer, int32), and\n"
       "result an object of type whose fields counts = asarray(counts), mass, mz =\n"
       "frombuffer(...), adduct = frombuffer(ion, int32), elements and adducts are set in\n"
       "its __dict__ (read-only arrays over the columns themselves)."},
      {"search_candidates",
       reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&decomposerSearchCandidates)),
       METH_VARARGS | METH_KEYWORDS,
       "search_candidates(windows, dbe_max, by_error, limit, entries, stop=None) -> (rows, lists)\n\n"
       "search_windows(), and a CandidateList per entry, [None | (measured, [(Ion, window)])]\n"
       "(one part): the candidates of that window's rows, by absolute error when by_error\n"
       "and cut at limit (-1: all), measured and ordered without the interpreter lock;\n"
       "None where the entry is None."},
      {"columns", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&decomposerColumns)),
       METH_VARARGS | METH_KEYWORDS,
       "columns(parts, measured, order, limit) -> Columns\n\n"
       "The candidates of one value's rows as search_columns makes them, the rows given:\n"
       "parts [(rows, Ion), ...], rows a sequence of count rows or an int32 buffer of one\n"
       "column per element; order 0 as given, 1 by absolute error, 2 Hill order by count;\n"
       "the first limit kept (-1: all). offsets is [0, rows]."},
      {"candidates", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&decomposerCandidates)),
       METH_VARARGS | METH_KEYWORDS,
       "candidates(rows, ion, measured, by_error=False, limit=-1, isotope_scores=None,\n"
       "           scores=None, prescores=None, explained=None, poor_fits=None, msms_scores=None,\n"
       "           explained_intensities=None, fragments=None) -> CandidateList\n\n"
       "Objects (made when read) of the registered Candidate class for rows (a sequence of count rows or an\n"
       "int32 buffer of one column per element) of the Ion, by absolute error when by_error\n"
       "and cut at limit (-1: all), with their scores by row when isotope_scores and scores\n"
       "are given (both or neither); with prescores (one per row, beside the scores) by\n"
       "score, then pre-score, both highest first, then absolute error, stable; with explained\n"
       "(floats, NaN: not fitted) and poor_fits (1, 0, -1: not fitted), beside the scores, each\n"
       "row's fit quality; with msms_scores, explained_intensities (NaN: not scored) and\n"
       "fragments (a list: per row a tuple or None), beside the scores, its MS/MS match."},
      {"__reduce__", decomposerReduce, METH_NOARGS, "Pickles through the constructor (the tables are rebuilt)."},
      {NULL, NULL, 0, NULL},
  };
  return methods;
}

inline PyGetSetDef* decomposerGetSet() {
  static PyGetSetDef getset[] = {
      {const_cast<char*>("table_bytes"), &decomposerTableBytes, NULL,
       const_cast<char*>("Roughly the bytes of the tables held now (they grow with the heaviest window)."), NULL},
      {NULL, NULL, NULL, NULL, NULL},
  };
  return getset;
}

// The type; a new reference, or NULL with the error set.
inline PyObject* makeDecomposerType() {
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(&decomposerNew)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&decomposerDealloc)},
      {Py_tp_methods, decomposerMethods()},
      {Py_tp_getset, decomposerGetSet()},
      {Py_tp_doc, const_cast<char*>(
                      "Decomposer(names, masses, valences, ranges, hill_columns): the search of one alphabet\n"
                      "(one name, mass and valence per element) within ranges, (minimum, maximum) per element;\n"
                      "hill_columns: (carbon, with_carbon, without_carbon) alphabet indices. It owns its\n"
                      "tables, which grow to the heaviest window asked; threads may share it.")},
      {0, NULL},
  };
  static PyType_Spec definition = {"sumform._core.Decomposer", sizeof(DecomposerObject), 0, Py_TPFLAGS_DEFAULT,
                                   slots};
  return PyType_FromSpec(&definition);
}

}  // namespace ext
}  // namespace sumforms
