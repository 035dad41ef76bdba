// sumform._core: the private extension behind the sumform package.
//
// It runs the core's exact search over an alphabet the package gives at run
// time, and publishes the isotope table and the electron mass, so that each
// of those numbers is written once, in the core. Checking what a user typed
// is the package's job; this module only refuses arguments it cannot turn
// into a query.
//
// The search is the decomposer (core/decompose.hpp); the decomposers of
// recent alphabets are kept, so that a batch builds its tables once. Three
// result forms: a list of rows (lists of ints in alphabet order); a Rows
// object that owns the search's flat int32 buffer and exposes it through the
// buffer protocol, so that NumPy can wrap a large result without an
// interpreter object per row; or Candidate objects (sumform/candidates.hpp),
// sorted and cut at a limit here.
#include "pyglue/py_compat.h"
#include "pyglue/search_call.hpp"
#include "sumform/candidates.hpp"
#include "sumform/isotope_calls.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include <string>
#include <vector>

#include "core/alphabet.hpp"
#include "core/composition_query.hpp"
#include "core/decompose.hpp"
#include "core/exact_search.hpp"
#include "core/isotope_table.hpp"

namespace {

// ------------------------------------------------------------------ Stop

// A flag that ends the searches given it: a batch sets it when its caller is
// interrupted, so that worker threads do not run their searches to the end.
// Set and read without the interpreter lock, hence atomic.
struct StopObject {
  PyObject_HEAD
  std::atomic<bool> raised;
};

PyObject* stopNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (PyTuple_GET_SIZE(args) != 0 || (kwargs != NULL && PyDict_GET_SIZE(kwargs) != 0)) {
    PyErr_SetString(PyExc_TypeError, "Stop() takes no arguments");
    return NULL;
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (self == NULL) return NULL;
  new (&reinterpret_cast<StopObject*>(self)->raised) std::atomic<bool>(false);
  return self;
}

void stopDealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);  // instances of a heap type own a reference to it
}

PyObject* stopSet(PyObject* self, PyObject* unused) {
  (void)unused;
  reinterpret_cast<StopObject*>(self)->raised.store(true, std::memory_order_relaxed);
  Py_RETURN_NONE;
}

PyObject* stopIsSet(PyObject* self, PyObject* unused) {
  (void)unused;
  return PyBool_FromLong(reinterpret_cast<StopObject*>(self)->raised.load(std::memory_order_relaxed));
}

PyMethodDef stopMethods[] = {
    {"set", stopSet, METH_NOARGS, "Ask every search given this flag to stop."},
    {"is_set", stopIsSet, METH_NOARGS, "Whether set() was called."},
    {NULL, NULL, 0, NULL},
};

PyType_Slot stopSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&stopNew)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&stopDealloc)},
    {Py_tp_methods, stopMethods},
    {Py_tp_doc, const_cast<char*>("Stop(): a flag that ends the searches it is passed to.")},
    {0, NULL},
};

PyType_Spec stopTypeDefinition = {"sumform._core.Stop", sizeof(StopObject), 0, Py_TPFLAGS_DEFAULT, stopSlots};

PyTypeObject* stopType = NULL;

// Wraps the control runSearch hands out (its interpreter-signal poll) and
// adds the stop flag, which needs no lock to read.
struct StopPoll {
  sumforms::SearchControl inner;
  const std::atomic<bool>* flag;

  static bool poll(void* context) {
    const StopPoll* self = static_cast<const StopPoll*>(context);
    if (self->inner.poll != nullptr && self->inner.poll(self->inner.context)) return true;
    return self->flag != nullptr && self->flag->load(std::memory_order_relaxed);
  }

  sumforms::SearchControl control() {
    sumforms::SearchControl wrapped = inner;
    wrapped.poll = &StopPoll::poll;
    wrapped.context = this;
    return wrapped;
  }
};

// ------------------------------------------------------------------ Rows

// A finished result: rows x width int32 counts, read-only, C order. Made
// only by the searches: the type cannot be instantiated from Python.
struct RowsObject {
  PyObject_HEAD
  sumforms::RowBuffer* rows;
  Py_ssize_t shape[2];
  Py_ssize_t strides[2];
};

void rowsDealloc(PyObject* self) {
  delete reinterpret_cast<RowsObject*>(self)->rows;
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

Py_ssize_t rowsLength(PyObject* self) { return reinterpret_cast<RowsObject*>(self)->shape[0]; }

int rowsGetBuffer(PyObject* self, Py_buffer* view, int flags) {
  if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
    PyErr_SetString(PyExc_BufferError, "Rows is read-only");
    view->obj = NULL;
    return -1;
  }
  RowsObject* rows = reinterpret_cast<RowsObject*>(self);
  // An empty vector may have no storage; any valid address serves then.
  static const int32_t kNoRows = 0;
  const int32_t* data = rows->rows == NULL || rows->rows->rows() == 0 ? &kNoRows : rows->rows->row(0);
  view->buf = const_cast<int32_t*>(data);
  view->obj = self;
  Py_INCREF(self);
  view->len = rows->shape[0] * rows->strides[0];
  view->readonly = 1;
  view->itemsize = static_cast<Py_ssize_t>(sizeof(int32_t));
  view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char*>("i") : NULL;
  view->ndim = 2;
  view->shape = (flags & PyBUF_ND) == PyBUF_ND ? rows->shape : NULL;
  view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? rows->strides : NULL;
  view->suboffsets = NULL;
  view->internal = NULL;
  return 0;
}

static_assert(sizeof(int) == sizeof(int32_t), "the buffer format \"i\" is int32");

PyType_Slot rowsSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&rowsDealloc)},
    {Py_sq_length, reinterpret_cast<void*>(&rowsLength)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(&rowsGetBuffer)},
    {Py_tp_doc, const_cast<char*>("Rows of a search: a read-only buffer of int32 counts, rows x alphabet size, C order.")},
    {0, NULL},
};

PyType_Spec rowsTypeDefinition = {"sumform._core.Rows", sizeof(RowsObject), 0, Py_TPFLAGS_DEFAULT, rowsSlots};

PyTypeObject* rowsType = NULL;

// sumform.Candidate's base (sumform/candidates.hpp).
PyTypeObject* candidateType = NULL;

// Takes ownership of `buffer`.
PyObject* newRows(std::unique_ptr<sumforms::RowBuffer> buffer) {
  PyObject* self = rowsType->tp_alloc(rowsType, 0);
  if (self == NULL) return NULL;
  RowsObject* rows = reinterpret_cast<RowsObject*>(self);
  rows->shape[0] = static_cast<Py_ssize_t>(buffer->rows());
  rows->shape[1] = buffer->width();
  rows->strides[1] = static_cast<Py_ssize_t>(sizeof(int32_t));
  rows->strides[0] = rows->shape[1] * rows->strides[1];
  rows->rows = buffer.release();
  return self;
}

// Like sumforms::python::runSearch, but the result is the buffer itself.
template <class Search>
PyObject* runSearchToRows(int width, Search&& search) {
  std::unique_ptr<sumforms::RowBuffer> buffer;
  try {
    buffer.reset(new sumforms::RowBuffer(width));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  if (!sumforms::python::searchWithoutInterpreter(*buffer, std::forward<Search>(search))) return NULL;
  return newRows(std::move(buffer));
}

// ------------------------------------------------------------------ search

// Items of a sequence, each converted by `convert`; false with the error set.
template <class T, class Convert>
bool parseSequence(PyObject* what, const char* name, std::vector<T>& out, Convert convert) {
  PyObject* sequence = PySequence_Fast(what, name);
  if (sequence == NULL) return false;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence);
  PyObject** items = PySequence_Fast_ITEMS(sequence);
  bool ok = true;
  try {
    out.resize(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    ok = false;
  }
  for (Py_ssize_t i = 0; ok && i < count; ++i) ok = convert(items[i], out[static_cast<std::size_t>(i)]);
  Py_DECREF(sequence);
  return ok;
}

bool toInt32(PyObject* item, int32_t& out) {
  const long value = PyLong_AsLong(item);
  if (value == -1 && PyErr_Occurred()) return false;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "count outside 32 bits");
    return false;
  }
  out = static_cast<int32_t>(value);
  return true;
}

bool toDouble(PyObject* item, double& out) {
  out = PyFloat_AsDouble(item);
  return !(out == -1.0 && PyErr_Occurred());
}

bool toString(PyObject* item, std::string& out) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(item, &size);
  if (text == NULL) return false;
  out.assign(text, static_cast<std::size_t>(size));
  return true;
}

// The alphabet of names, masses and valences, which must agree in length and
// hold what the core may assume (finite positive masses, valences >= 1).
bool parseAlphabet(PyObject* names, PyObject* masses, PyObject* valences, sumforms::Alphabet& out) {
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
    if (!(mass[i] > 0.0) || !std::isfinite(mass[i]) || valence[i] < 1) {
      PyErr_Format(PyExc_ValueError, "element %s: mass must be finite and positive, valence at least 1",
                   symbols[i].c_str());
      return false;
    }
    elements.push_back({symbols[i], mass[i], valence[i]});
  }
  out = sumforms::Alphabet(std::move(elements));
  return true;
}

bool parseRanges(PyObject* what, std::size_t width, std::vector<sumforms::ElementRange>& out) {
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

bool parseParity(int code, sumforms::ValenceParity& out) {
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
// held; a search keeps its decomposer alive even if it is evicted meanwhile.
class DecomposerCache {
 public:
  // May throw std::bad_alloc.
  std::shared_ptr<const sumforms::Decomposer> get(const sumforms::Alphabet& alphabet,
                                                  const std::vector<sumforms::ElementRange>& ranges) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (!same(*entries_[i], alphabet, ranges)) continue;
      std::rotate(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(i),
                  entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return entries_.front();
    }
    auto made = std::make_shared<const sumforms::Decomposer>(alphabet, ranges);
    if (entries_.size() == kEntries) entries_.pop_back();
    entries_.insert(entries_.begin(), made);
    return made;
  }

 private:
  static bool same(const sumforms::Decomposer& d, const sumforms::Alphabet& alphabet,
                   const std::vector<sumforms::ElementRange>& ranges) {
    const sumforms::Alphabet& known = d.alphabet();
    if (known.size() != alphabet.size()) return false;
    for (std::size_t i = 0; i < known.size(); ++i) {
      const sumforms::Element &a = known[i], &b = alphabet[i];
      // Masses compared as values: parseAlphabet lets no NaN or zero through.
      if (a.symbol != b.symbol || a.mass != b.mass || a.valence != b.valence) return false;
      if (d.ranges()[i].min != ranges[i].min || d.ranges()[i].max != ranges[i].max) return false;
    }
    return true;
  }

  static constexpr std::size_t kEntries = 4;
  std::vector<std::shared_ptr<const sumforms::Decomposer>> entries_;  // most recent first
};

DecomposerCache decomposerCache;

// candidates: (cls, measured, molecules, added_mass, lost_mass, charge,
// adduct, neutral, hill_with_carbon, hill_without_carbon, carbon_columns,
// sort_by_error, limit); the column tuples hold alphabet indices.
bool parseColumns(PyObject* what, std::size_t width, std::vector<int>& out) {
  return parseSequence(what, "columns", out, [width](PyObject* item, int& column) {
    const long value = PyLong_AsLong(item);
    if (value == -1 && PyErr_Occurred()) return false;
    if (value < 0 || static_cast<std::size_t>(value) >= width) {
      PyErr_SetString(PyExc_ValueError, "candidates: a column outside the alphabet");
      return false;
    }
    column = static_cast<int>(value);
    return true;
  });
}

bool parseCandidateSource(PyObject* what, std::size_t width, sumforms::python::CandidateSource& source) {
  PyObject *type = NULL, *withCarbon = NULL, *withoutCarbon = NULL, *carbon = NULL;
  int neutral = 0, sortByError = 0;
  if (!PyTuple_Check(what)) {
    PyErr_SetString(PyExc_TypeError, "candidates must be a tuple or None");
    return false;
  }
  if (!PyArg_ParseTuple(what, "O!ddddLUpOOOpL:candidates", &PyType_Type, &type, &source.measured, &source.ion.molecules,
                        &source.ion.added, &source.ion.lost, &source.ion.charge, &source.adduct, &neutral, &withCarbon,
                        &withoutCarbon, &carbon, &sortByError, &source.limit))
    return false;
  source.type = reinterpret_cast<PyTypeObject*>(type);
  if (!PyType_IsSubtype(source.type, candidateType)) {
    PyErr_SetString(PyExc_TypeError, "candidates: the class must derive from _core.Candidate");
    return false;
  }
  source.neutral = neutral != 0;
  source.sortByError = sortByError != 0;
  return parseColumns(withCarbon, width, source.withCarbon) &&
         parseColumns(withoutCarbon, width, source.withoutCarbon) && parseColumns(carbon, width, source.carbon);
}

// The candidates of `rows` (a new list), their fields keyed by the names of
// the alphabet; NULL with the error set.
PyObject* candidatesOf(PyObject* names, const sumforms::Alphabet& alphabet, sumforms::python::CandidateSource source,
                       sumforms::RowBuffer rows, sumforms::python::RowScores scores = {}) {
  PyObject* nameTuple = PySequence_Tuple(names);
  if (nameTuple == NULL) return NULL;
  source.names = nameTuple;
  PyObject* result = sumforms::python::buildCandidates(alphabet, std::move(source), std::move(rows), std::move(scores));
  Py_DECREF(nameTuple);
  return result;
}

PyObject* core_search(PyObject* self, PyObject* args, PyObject* kwargs) {
  (void)self;
  static const char* keywords[] = {"names", "masses", "valences", "ranges", "mass_low", "mass_high", "dbe_min",
                                   "dbe_max", "parity", "legacy_seven", "as_array", "stop", "candidates", NULL};
  PyObject *names = NULL, *masses = NULL, *valences = NULL, *rangesArg = NULL;
  sumforms::ExactQuery query;
  int parity = -1, legacySeven = 0, asArray = 0;
  PyObject* stopArg = Py_None;
  PyObject* candidatesArg = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOddddip|pOO:search", const_cast<char**>(keywords), &names,
                                   &masses, &valences, &rangesArg, &query.massLow, &query.massHigh, &query.dbeMin,
                                   &query.dbeMax, &parity, &legacySeven, &asArray, &stopArg, &candidatesArg))
    return NULL;
  sumforms::Alphabet alphabet;
  if (!parseAlphabet(names, masses, valences, alphabet) || !parseRanges(rangesArg, alphabet.size(), query.ranges) ||
      !parseParity(parity, query.parity))
    return NULL;
  StopPoll stop{};
  if (stopArg != Py_None) {
    if (!PyObject_TypeCheck(stopArg, stopType)) {
      PyErr_SetString(PyExc_TypeError, "stop must be a Stop or None");
      return NULL;
    }
    stop.flag = &reinterpret_cast<StopObject*>(stopArg)->raised;
  }
  sumforms::python::CandidateSource source;
  const bool candidates = candidatesArg != Py_None;
  if (candidates && asArray) {
    PyErr_SetString(PyExc_ValueError, "candidates and as_array exclude each other");
    return NULL;
  }
  if (candidates && !parseCandidateSource(candidatesArg, alphabet.size(), source)) return NULL;
  std::unique_ptr<sumforms::LegacySevenRulesFilter> seven;
  std::shared_ptr<const sumforms::Decomposer> decomposer;
  try {
    if (legacySeven) {
      seven.reset(new sumforms::LegacySevenRulesFilter(alphabet));
      query.filter = seven.get();
    }
    decomposer = decomposerCache.get(alphabet, query.ranges);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }

  auto run = [&](sumforms::RowBuffer& rows, sumforms::SearchControl control) {
    stop.inner = control;
    return decomposer->search(query, rows, stop.control());
  };
  const int width = static_cast<int>(alphabet.size());
  PyObject* result = NULL;
  if (asArray) {
    result = runSearchToRows(width, run);
  } else if (!candidates) {
    result = sumforms::python::runSearch(width, run);
  } else {
    sumforms::RowBuffer rows(width);
    if (sumforms::python::searchWithoutInterpreter(rows, run))
      result = candidatesOf(names, decomposer->alphabet(), std::move(source), std::move(rows));
  }
  // Cancelled by the flag rather than by a signal: nothing is pending yet.
  if (result == NULL && !PyErr_Occurred()) PyErr_SetString(PyExc_KeyboardInterrupt, "search stopped");
  return result;
}

// Scores by row from two sequences of floats, or none when both are None.
bool parseRowScores(PyObject* isotope, PyObject* combined, std::size_t rows, sumforms::python::RowScores& out) {
  if (isotope == Py_None && combined == Py_None) return true;
  if (!parseSequence(isotope, "isotope_scores", out.isotope, toDouble) ||
      !parseSequence(combined, "scores", out.combined, toDouble))
    return false;
  if (out.isotope.size() == rows && out.combined.size() == rows) return true;
  PyErr_SetString(PyExc_ValueError, "isotope_scores and scores: one of each per row");
  return false;
}

// Candidates of rows that Python chose (those the rules kept), made as the
// search makes its own.
PyObject* core_candidates(PyObject* self, PyObject* args, PyObject* kwargs) {
  (void)self;
  static const char* keywords[] = {"names", "masses", "valences", "rows", "candidates", "isotope_scores", "scores",
                                   NULL};
  PyObject *names = NULL, *masses = NULL, *valences = NULL, *rowsArg = NULL, *sourceArg = NULL;
  PyObject *isotope = Py_None, *combined = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOO|OO:candidates", const_cast<char**>(keywords), &names, &masses,
                                   &valences, &rowsArg, &sourceArg, &isotope, &combined))
    return NULL;
  sumforms::Alphabet alphabet;
  sumforms::python::CandidateSource source;
  if (!parseAlphabet(names, masses, valences, alphabet) || !parseCandidateSource(sourceArg, alphabet.size(), source))
    return NULL;
  const std::size_t width = alphabet.size();
  sumforms::RowBuffer rows(static_cast<int>(width));
  const bool parsed = sumforms::isotope_calls::forEachRow(rowsArg, width, [&](const int32_t* row) {
    if (std::any_of(row, row + width, [](int32_t n) { return n < 0; }))
      throw std::invalid_argument("rows: a negative count");
    rows.append(row);
  });
  sumforms::python::RowScores scores;
  if (!parsed || !parseRowScores(isotope, combined, rows.rows(), scores)) return NULL;
  return candidatesOf(names, alphabet, std::move(source), std::move(rows), std::move(scores));
}

PyMethodDef coreMethods[] = {
    {"search", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&core_search)),
     METH_VARARGS | METH_KEYWORDS,
     "search(names, masses, valences, ranges, mass_low, mass_high, dbe_min, dbe_max, parity,\n"
     "       legacy_seven, as_array=False, stop=None, candidates=None)\n\n"
     "Every composition of the alphabet (names, masses, valences: one per element) whose\n"
     "mass, the sum in alphabet order of count * mass, lies in [mass_low, mass_high], whose\n"
     "dbe lies in [dbe_min, dbe_max], whose valence sum has the parity asked (-1 any,\n"
     "0 even, 1 odd) and, with legacy_seven, that passes the seven-rules filter.\n"
     "ranges: (minimum, maximum) per element. Rows come in the decomposer's order, as\n"
     "lists of counts in alphabet order, as one Rows buffer when as_array is true, or\n"
     "as objects of candidates[0] when candidates, (cls, measured, molecules, added_mass,\n"
     "lost_mass, charge, adduct, neutral, hill_with_carbon, hill_without_carbon,\n"
     "carbon_columns, sort_by_error, limit), is given. A set Stop ends the search with\n"
     "KeyboardInterrupt."},
    {"candidates", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&core_candidates)),
     METH_VARARGS | METH_KEYWORDS,
     "candidates(names, masses, valences, rows, candidates, isotope_scores=None, scores=None)\n\n"
     "The objects search(..., candidates=candidates) makes, for the given rows (a sequence\n"
     "of count rows or an int32 buffer of one column per element), with their scores by\n"
     "row when isotope_scores and scores are given (both or neither)."},
    SUMFORM_ISOTOPE_METHODS
    {NULL, NULL, 0, NULL},
};

// Adds `value` (a new reference, may be NULL) under `name`; false on failure.
bool addObject(PyObject* module, const char* name, PyObject* value) {
  if (value == NULL) return false;
  if (PyModule_AddObject(module, name, value) < 0) {
    Py_DECREF(value);
    return false;
  }
  return true;
}

template <class Make>
PyObject* tupleOf(Py_ssize_t size, Make make) {
  PyObject* tuple = PyTuple_New(size);
  if (tuple == NULL) return NULL;
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = make(static_cast<std::size_t>(i));
    if (item == NULL) {
      Py_DECREF(tuple);
      return NULL;
    }
    PyTuple_SET_ITEM(tuple, i, item);
  }
  return tuple;
}

PyObject* isotopeTuple(std::size_t i) {
  const sumforms::Isotope& isotope = sumforms::isotopeTable()[i];
  PyObject* element =
      PyUnicode_FromStringAndSize(isotope.element.data(), static_cast<Py_ssize_t>(isotope.element.size()));
  if (element == NULL) return NULL;
  return Py_BuildValue("(Nidd)", element, isotope.massNumber, isotope.mass, isotope.abundance);
}

bool fillModule(PyObject* module) {
  stopType = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&stopTypeDefinition));
  if (stopType == NULL) return false;
  Py_INCREF(stopType);  // one reference for the module, one kept here
  if (!addObject(module, "Stop", reinterpret_cast<PyObject*>(stopType))) return false;
  rowsType = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&rowsTypeDefinition));
  if (rowsType == NULL) return false;
  // Rows come only from searches: a Rows() without a buffer would crash.
  rowsType->tp_new = NULL;
  Py_INCREF(rowsType);
  if (!addObject(module, "Rows", reinterpret_cast<PyObject*>(rowsType))) return false;

  candidateType = reinterpret_cast<PyTypeObject*>(sumforms::python::makeCandidateType());
  if (candidateType == NULL) return false;
  Py_INCREF(candidateType);
  if (!addObject(module, "Candidate", reinterpret_cast<PyObject*>(candidateType))) return false;

  const auto isotopes = static_cast<Py_ssize_t>(sumforms::isotopeTable().size());
  return addObject(module, "ISOTOPES", tupleOf(isotopes, isotopeTuple)) &&
         addObject(module, "ELECTRON_MASS", PyFloat_FromDouble(sumforms::kElectronMassCodata));
}

}  // namespace

SUMFORMS_MODULE_INIT(_core) {
  PyObject* module =
      Py_InitModule4("_core", coreMethods, "The exact search and the isotope table behind the sumform package.", NULL, 1013);
  if (module != NULL && !fillModule(module)) {
    Py_DECREF(module);
    module = NULL;
  }
  SUMFORMS_MODULE_RETURN(module);
}
