// sumform._core: the private extension behind the sumform package.
//
// It runs the core's exact search over an alphabet the package gives at run
// time, and publishes the isotope table and the electron mass, so that each
// of those numbers is written once, in the core. Checking what a user typed
// is the package's job; this module only refuses arguments it cannot turn
// into a query.
//
// The search is a Decomposer object (decomposer_type.hpp), one per alphabet
// and ranges, which owns its tables. Three result forms: Rows objects that
// own a search's flat int32 buffer and expose it through the buffer protocol
// (rows.hpp), so that NumPy can wrap a large result without an interpreter
// object per row; the candidates' CSV lines or columns; or Candidate objects
// (candidates.hpp), sorted and cut at a limit here. This file: the module's
// functions, its method table and its init.
#include "pyglue/py_compat.h"
#include "pyglue/search_call.hpp"
#include "core/ion_window.hpp"
#include "sumform/_ext/candidates.hpp"
#include "sumform/_ext/chunk_windows.hpp"
#include "sumform/_ext/conversions.hpp"
#include "sumform/_ext/decomposer_type.hpp"
#include "sumform/_ext/isotope_calls.hpp"
#include "sumform/_ext/msms_calls.hpp"
#include "sumform/_ext/prior_calls.hpp"
#include "sumform/_ext/rows.hpp"
#include "sumform/_ext/rule_calls.hpp"
#include "sumform/_ext/stop.hpp"

#include <cstddef>
#include <memory>
#include <new>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "core/alphabet.hpp"
#include "core/composition_query.hpp"
#include "core/decompose.hpp"
#include "core/exact_search.hpp"
#include "core/isotope_table.hpp"

namespace {

using namespace sumforms::ext;

// The search of one window without a Decomposer object: its tables are built
// for the call and go with it. For the tests and the benchmark's column of
// the core alone; the package searches through Decomposer objects.
PyObject* core_search(PyObject* self, PyObject* args, PyObject* kwargs) {
  (void)self;
  static const char* keywords[] = {"names", "masses", "valences", "ranges", "mass_low", "mass_high", "dbe_min",
                                   "dbe_max", "parity", "legacy_seven", "as_array", "stop", NULL};
  PyObject *names = NULL, *masses = NULL, *valences = NULL, *rangesArg = NULL;
  sumforms::ExactQuery query;
  int parity = -1, legacySeven = 0, asArray = 0;
  PyObject* stopArg = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOddddip|pO:search", const_cast<char**>(keywords), &names,
                                   &masses, &valences, &rangesArg, &query.massLow, &query.massHigh, &query.dbeMin,
                                   &query.dbeMax, &parity, &legacySeven, &asArray, &stopArg))
    return NULL;
  sumforms::Alphabet alphabet;
  StopPoll stop{};
  if (!parseAlphabet(names, masses, valences, alphabet) || !parseRanges(rangesArg, alphabet.size(), query.ranges) ||
      !parseParity(parity, query.parity) || !parseStop(stopArg, stop))
    return NULL;
  std::unique_ptr<sumforms::LegacySevenRulesFilter> seven;
  std::unique_ptr<const sumforms::Decomposer> decomposer;
  try {
    if (legacySeven) {
      seven.reset(new sumforms::LegacySevenRulesFilter(alphabet));
      query.filter = seven.get();
    }
    decomposer.reset(new sumforms::Decomposer(alphabet, query.ranges));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  auto run = [&](sumforms::RowBuffer& rows, sumforms::SearchControl control) {
    stop.inner = control;
    return decomposer->search(query, rows, stop.control());
  };
  const int width = static_cast<int>(alphabet.size());
  PyObject* result = asArray ? runSearchToRows(width, run) : sumforms::python::runSearch(width, run);
  // Cancelled by the flag rather than by a signal: nothing is pending yet.
  if (result == NULL && !PyErr_Occurred()) PyErr_SetString(PyExc_KeyboardInterrupt, "search stopped");
  return result;
}

// The class the decomposers make candidates of: sumform.Candidate, which
// derives from _core.Candidate, registered once by the package.
PyObject* core_set_candidate_class(PyObject* self, PyObject* cls) {
  (void)self;
  if (!PyType_Check(cls) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls), candidateType)) {
    PyErr_SetString(PyExc_TypeError, "set_candidate_class: a class derived from _core.Candidate expected");
    return NULL;
  }
  Py_INCREF(cls);
  Py_XSETREF(candidateClass, reinterpret_cast<PyTypeObject*>(cls));
  Py_RETURN_NONE;
}

// glibc raises its mmap threshold to the largest block freed so far, so a
// batch whose results are megabytes keeps that much resident per thread's
// arena after freeing them. A fixed threshold gives large blocks back to the
// system when they are freed, and the heap's free top beyond as much goes
// back too. Not lower: a chunk's blocks (its rows, their order, its text)
// are some hundred KiB to a few MiB, and blocks mapped afresh for each
// chunk fault every page in again, which cost a CSV batch more than its
// lines. For programs (the command line), which own their process; a
// library call leaves the allocator alone.
PyObject* core_unmap_large_blocks(PyObject* self, PyObject* unused) {
  (void)self;
  (void)unused;
#if defined(__GLIBC__)
  constexpr int kLargeBlock = 4 << 20;
  mallopt(M_MMAP_THRESHOLD, kLargeBlock);
  mallopt(M_TRIM_THRESHOLD, kLargeBlock);
#endif
  Py_RETURN_NONE;
}

// ion_mass_window(ion, low, high): core/ion_window.hpp.
PyObject* core_ion_mass_window(PyObject* self, PyObject* args) {
  (void)self;
  PyObject* ionArg = NULL;
  double low = 0.0, high = 0.0;
  sumforms::CandidateIon ion;
  if (!PyArg_ParseTuple(args, "Odd:ion_mass_window", &ionArg, &low, &high) || !toCandidateIon(ionArg, ion))
    return NULL;
  const std::pair<double, double> window = sumforms::ionMassWindow(ion.terms, low, high);
  return Py_BuildValue("(dd)", window.first, window.second);
}

PyMethodDef coreMethods[] = {
    {"rule_filter", &sumforms::rule_calls::ruleFilter, METH_VARARGS,
     "rule_filter(names, masses, valences, elements, ambiguous, parity, intrinsic_charge, rules): a window's filter"},
    {"rule_keeps", &sumforms::rule_calls::ruleKeeps, METH_VARARGS, "rule_keeps(filter, rows, width): a bool per row"},
    {"prior_penalties", &sumforms::prior_calls::priorPenalties, METH_VARARGS, "prior_penalties(names, masses, valences, elements, ambiguous, parity, intrinsic_charge, rules, rule_penalty, monoisotopic, per_element, per_atom, phosphorus_ligands, tables, rows, width, scored): the prior's penalty per row"},
    {"ion_mass_window", &core_ion_mass_window, METH_VARARGS,
     "ion_mass_window(ion, low, high) -> (first, last)\n\n"
     "The doubles M >= 0 whose m/z as the Ion (molecules, added, lost, charge, name, index)\n"
     "lies in [low, high], as the interval [first, last]; (1.0, 0.0) when there are none."},
    {"chunk_windows", &sumforms::ext::chunkWindows, METH_VARARGS,
     "chunk_windows(values, ppm, tolerance, ions) -> [PreparedValue | None, ...]\n\n"
     "Per value a PreparedValue (measured, windows, rows_are_result): the core's window of M for\n"
     "each ion, as Query.core_windows makes them, and whether no rule is left for Python to test\n"
     "(the rows are then the result of a plan that scores nothing); None for a value that is\n"
     "not a float in (0, inf). ppm, tolerance: floats or None. ions: (ion, thresholds, steps)\n"
     "per ion, the thresholds ascending and one step (parity, dbe_min, filter, row_limit,\n"
     "tested) more: step j where M's least mass lies above j of the thresholds."},
    {"unmap_large_blocks", &core_unmap_large_blocks, METH_NOARGS,
     "unmap_large_blocks()\n\nHave the C allocator give blocks of 4 MiB and more, and as much free memory at\n"
     "its heaps' top, back to the system when freed (glibc; elsewhere nothing). For a\n"
     "program that owns its process."},
    {"search", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&core_search)),
     METH_VARARGS | METH_KEYWORDS,
     "search(names, masses, valences, ranges, mass_low, mass_high, dbe_min, dbe_max, parity,\n"
     "       legacy_seven, as_array=False, stop=None)\n\n"
     "The core alone, for tests and benchmarks: its tables are built for this call (the\n"
     "package searches through a Decomposer). Every composition of the alphabet (names,\n"
     "masses, valences: one per element) whose mass, the sum in alphabet order of count *\n"
     "mass, lies in [mass_low, mass_high], whose dbe lies in [dbe_min, dbe_max], whose\n"
     "valence sum has the parity asked (-1 any, 0 even, 1 odd) and, with legacy_seven, that\n"
     "passes the seven-rules filter. ranges: (minimum, maximum) per element. Rows come in\n"
     "the decomposer's order, as lists of counts in alphabet order, or as one Rows buffer\n"
     "when as_array is true. A set Stop ends the search with KeyboardInterrupt."},
    {"set_candidate_class", &core_set_candidate_class, METH_O,
     "set_candidate_class(cls)\n\nThe class (derived from Candidate) whose objects Decomposer.candidates makes."},
    SUMFORM_ISOTOPE_METHODS
    SUMFORM_MSMS_METHODS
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

// A collections.namedtuple type of this module: the records the Decomposer's
// methods take and give, read by position here and by name in Python.
PyObject* namedTuple(const char* name, const char* fields) {
  PyObject* collections = PyImport_ImportModule("collections");
  if (collections == NULL) return NULL;
  PyObject* make = PyObject_GetAttrString(collections, "namedtuple");
  Py_DECREF(collections);
  if (make == NULL) return NULL;
  PyObject* args = Py_BuildValue("(ss)", name, fields);
  PyObject* kwargs = args == NULL ? NULL : Py_BuildValue("{ss}", "module", "sumform._core");
  PyObject* type = kwargs == NULL ? NULL : PyObject_Call(make, args, kwargs);
  Py_XDECREF(args);
  Py_XDECREF(kwargs);
  Py_DECREF(make);
  return type;
}

// A namedtuple type added to the module, a reference kept in `kept` for the
// calls that make its objects.
bool addKeptNamedTuple(PyObject* module, const char* name, const char* fields, PyObject*& kept) {
  kept = namedTuple(name, fields);
  if (kept == NULL) return false;
  Py_INCREF(kept);
  return addObject(module, name, kept);
}

bool addNamedTuples(PyObject* module) {
  return addKeptNamedTuple(module, "Columns", "counts mass mz ion offsets", columnsType) &&
         addKeptNamedTuple(module, "Window", "mass_low mass_high parity dbe_min filter row_limit", windowType) &&
         addKeptNamedTuple(module, "PreparedValue", "measured windows rows_are_result", preparedValueType) &&
         addObject(module, "Ion", namedTuple("Ion", "molecules added lost charge name index")) &&
         addObject(module, "TextLayout", namedTuple("TextLayout", "delimiter ion_columns order limit decimals"));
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
  Py_INCREF(candidateType);
  candidateClass = candidateType;
  sumforms::python::candidateListType =
      reinterpret_cast<PyTypeObject*>(sumforms::python::makeCandidateListType());
  if (sumforms::python::candidateListType == NULL) return false;
  // Candidate lists come only from searches: one without its rows would crash.
  sumforms::python::candidateListType->tp_new = NULL;
  Py_INCREF(sumforms::python::candidateListType);
  if (!addObject(module, "CandidateList", reinterpret_cast<PyObject*>(sumforms::python::candidateListType)))
    return false;

  PyObject* decomposerType = sumforms::ext::makeDecomposerType();
  if (!addObject(module, "Decomposer", decomposerType) || !addNamedTuples(module)) return false;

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