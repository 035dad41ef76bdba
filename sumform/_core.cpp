// sumform._core: the private extension behind the sumform package.
//
// It runs the double-precision search of the core and publishes the element
// data the package needs (keys, masses, the electron mass, dbe coefficients,
// enumeration order), so that each of those constants is written once, in the
// core. Checking what a user typed is the package's job; this module only
// refuses arguments it cannot turn into a query.
//
// Two result forms: a list of rows (lists of thirteen ints in slot order), or
// a Rows object that owns the search's flat int32 buffer and exposes it
// through the buffer protocol, so that NumPy can wrap a large result without
// an interpreter object per row.
#include "pyglue/py_compat.h"
#include "pyglue/search_call.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/alphabet.hpp"
#include "core/composition_query.hpp"
#include "core/element_table.hpp"
#include "core/exact_search.hpp"

namespace {

constexpr int kExactRows = 13;  // the table's slots C .. F

// Those rows as an alphabet, isotopes spelled as alphabets do.
const sumforms::Alphabet& packageAlphabet() {
  static const sumforms::Alphabet alphabet = [] {
    std::vector<sumforms::Element> elements;
    for (int slot = 0; slot < kExactRows; ++slot) {
      sumforms::Element e = sumforms::legacyAlphabet()[static_cast<std::size_t>(slot)];
      if (e.symbol == "C13") e.symbol = "[13C]";
      if (e.symbol == "N15") e.symbol = "[15N]";
      elements.push_back(e);
    }
    return sumforms::Alphabet(std::move(elements));
  }();
  return alphabet;
}

// The fourteen-field nest without dbeShift.
const std::vector<int>& packageNest() {
  static const std::vector<int> nest = [] {
    std::vector<int> slots;
    for (int slot : sumforms::kFourteenFieldNest)
      if (slot != sumforms::kDbeShift) slots.push_back(slot);
    return slots;
  }();
  return nest;
}

constexpr int kRangeItems = 2 * kExactRows;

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

// A finished result: rows x 13 int32 counts, read-only, C order.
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
  const int32_t* data = rows->rows->rows() == 0 ? &kNoRows : rows->rows->row(0);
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
    {Py_tp_doc, const_cast<char*>("Rows of a search: a read-only buffer of int32 counts, rows x 13, C order.")},
    {0, NULL},
};

PyType_Spec rowsTypeDefinition = {"sumform._core.Rows", sizeof(RowsObject), 0, Py_TPFLAGS_DEFAULT, rowsSlots};

PyTypeObject* rowsType = NULL;

// Takes ownership of `buffer`.
PyObject* newRows(std::unique_ptr<sumforms::RowBuffer> buffer) {
  PyObject* self = rowsType->tp_alloc(rowsType, 0);
  if (self == NULL) return NULL;
  RowsObject* rows = reinterpret_cast<RowsObject*>(self);
  rows->shape[0] = static_cast<Py_ssize_t>(buffer->rows());
  rows->shape[1] = kExactRows;
  rows->strides[1] = static_cast<Py_ssize_t>(sizeof(int32_t));
  rows->strides[0] = kExactRows * rows->strides[1];
  rows->rows = buffer.release();
  return self;
}

// Like sumforms::python::runSearch, but the result is the buffer itself.
template <class Search>
PyObject* runSearchToRows(Search&& search) {
  std::unique_ptr<sumforms::RowBuffer> buffer;
  try {
    buffer.reset(new sumforms::RowBuffer(kExactRows));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  if (!sumforms::python::searchWithoutInterpreter(*buffer, std::forward<Search>(search))) return NULL;
  return newRows(std::move(buffer));
}

// ------------------------------------------------------------------ search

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

// `what` holds `count` ints; writes them to out[0 .. count).
bool parseInts(PyObject* what, int32_t* out, Py_ssize_t count, const char* name) {
  PyObject* sequence = PySequence_Fast(what, name);
  if (sequence == NULL) return false;
  if (PySequence_Fast_GET_SIZE(sequence) != count) {
    PyErr_Format(PyExc_ValueError, "%s: %zd integers expected, got %zd", name, count,
                 PySequence_Fast_GET_SIZE(sequence));
    Py_DECREF(sequence);
    return false;
  }
  PyObject** items = PySequence_Fast_ITEMS(sequence);
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (!toInt32(items[i], out[i])) {
      Py_DECREF(sequence);
      return false;
    }
  }
  Py_DECREF(sequence);
  return true;
}

enum RuleCode { kRuleNitrogen = 0, kRuleSeven = 1, kRuleNone = 2 };

PyObject* core_search(PyObject* self, PyObject* args, PyObject* kwargs) {
  (void)self;
  static const char* keywords[] = {"ranges", "mass", "tolerance", "dbe_min", "dbe_max", "rule", "as_array", "stop",
                                   NULL};
  PyObject* rangesArg = NULL;
  double mass = 0.0, tolerance = 0.0;
  sumforms::ExactQuery query;
  int rule = kRuleNitrogen;
  int asArray = 0;
  PyObject* stopArg = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Oddddi|pO:search", const_cast<char**>(keywords), &rangesArg,
                                   &mass, &tolerance, &query.dbeMin, &query.dbeMax, &rule, &asArray, &stopArg))
    return NULL;

  int32_t bounds[kRangeItems];
  if (!parseInts(rangesArg, bounds, kRangeItems, "ranges")) return NULL;
  static const sumforms::LegacySevenRulesFilter seven(packageAlphabet());
  try {
    query.ranges.resize(kExactRows);
    for (int row = 0; row < kExactRows; ++row) {
      query.ranges[static_cast<std::size_t>(row)].min = bounds[2 * row];
      query.ranges[static_cast<std::size_t>(row)].max = bounds[2 * row + 1];
    }
    query.nest = packageNest();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  // A negative tolerance accepts nothing, even where the bounds would round
  // onto the target.
  query.massLow = tolerance >= 0.0 ? mass - tolerance : 1.0;
  query.massHigh = tolerance >= 0.0 ? mass + tolerance : 0.0;
  switch (rule) {
    case kRuleNitrogen:
      query.parity = sumforms::ValenceParity::Even;
      break;
    case kRuleSeven:
      query.filter = &seven;
      break;
    case kRuleNone:
      break;
    default:
      PyErr_Format(PyExc_ValueError, "unknown rule code %d", rule);
      return NULL;
  }
  StopPoll stop{};
  if (stopArg != Py_None) {
    if (!PyObject_TypeCheck(stopArg, stopType)) {
      PyErr_SetString(PyExc_TypeError, "stop must be a Stop or None");
      return NULL;
    }
    stop.flag = &reinterpret_cast<StopObject*>(stopArg)->raised;
  }

  auto run = [&](sumforms::RowBuffer& rows, sumforms::SearchControl control) {
    stop.inner = control;
    return sumforms::searchExact(packageAlphabet(), query, rows, stop.control());
  };
  PyObject* result = asArray ? runSearchToRows(run) : sumforms::python::runSearch(kExactRows, run);
  // Cancelled by the flag rather than by a signal: nothing is pending yet.
  if (result == NULL && !PyErr_Occurred()) PyErr_SetString(PyExc_KeyboardInterrupt, "search stopped");
  return result;
}

PyObject* core_exactMass(PyObject* self, PyObject* counts) {
  (void)self;
  int32_t bySlot[kExactRows];
  if (!parseInts(counts, bySlot, kExactRows, "counts")) return NULL;
  return PyFloat_FromDouble(packageAlphabet().mass(bySlot));
}

PyMethodDef coreMethods[] = {
    {"search", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&core_search)),
     METH_VARARGS | METH_KEYWORDS,
     "search(ranges, mass, tolerance, dbe_min, dbe_max, rule, as_array=False, stop=None)\n\n"
     "Every composition with mass - tolerance <= M <= mass + tolerance, dbe in\n"
     "[dbe_min, dbe_max] that passes the rule (RULE_NITROGEN, RULE_SEVEN or RULE_NONE).\n"
     "ranges: 26 ints, (minimum, maximum) per element in slot order. Rows come in\n"
     "enumeration order, as lists of 13 counts in slot order, or as one Rows buffer\n"
     "when as_array is true. A set Stop ends the search with KeyboardInterrupt."},
    {"exact_mass", core_exactMass, METH_O,
     "exact_mass(counts) -> float: sum in slot order of count * element mass (13 counts)."},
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

bool fillModule(PyObject* module) {
  using sumforms::ElementTable;
  stopType = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&stopTypeDefinition));
  if (stopType == NULL) return false;
  Py_INCREF(stopType);  // one reference for the module, one kept here
  if (!addObject(module, "Stop", reinterpret_cast<PyObject*>(stopType))) return false;
  rowsType = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&rowsTypeDefinition));
  if (rowsType == NULL) return false;
  Py_INCREF(rowsType);
  if (!addObject(module, "Rows", reinterpret_cast<PyObject*>(rowsType))) return false;

  return addObject(module, "ELEMENT_KEYS",
                   tupleOf(kExactRows, [](std::size_t i) { return PyUnicode_FromString(ElementTable[i].key); })) &&
         addObject(module, "ELEMENT_MASSES",
                   tupleOf(kExactRows, [](std::size_t i) { return PyFloat_FromDouble(ElementTable[i].mass); })) &&
         addObject(module, "DBE_COEFFICIENTS", tupleOf(kExactRows, [](std::size_t i) {
                     return PyInt_FromLong(packageAlphabet()[i].valence - 2);
                   })) &&
         addObject(module, "NEST", tupleOf(kExactRows, [](std::size_t i) { return PyInt_FromLong(packageNest()[i]); })) &&
         addObject(module, "ELECTRON_MASS", PyFloat_FromDouble(sumforms::ELECTRON_MASS)) &&
         addObject(module, "RULE_NITROGEN", PyInt_FromLong(kRuleNitrogen)) &&
         addObject(module, "RULE_SEVEN", PyInt_FromLong(kRuleSeven)) &&
         addObject(module, "RULE_NONE", PyInt_FromLong(kRuleNone));
}

}  // namespace

SUMFORMS_MODULE_INIT(_core) {
  PyObject* module =
      Py_InitModule4("_core", coreMethods, "The double-precision search behind the sumform package.", NULL, 1013);
  if (module != NULL && !fillModule(module)) {
    Py_DECREF(module);
    module = NULL;
  }
  SUMFORMS_MODULE_RETURN(module);
}
