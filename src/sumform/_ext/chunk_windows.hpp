// The windows of M for a chunk of measured values of one query, in one call:
// a batch of small searches would otherwise spend more on preparing each
// value's windows in Python than on searching them. The arithmetic is the
// Python's (Query.window, mass_window, Query.core_windows) operation for
// operation, so that the windows are the same doubles; what the query's
// rules leave to a window (its parity, least dbe, filter, row limit) is
// looked up in steps Python made once, by M's least mass.
#pragma once

#include <Python.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "core/ion_window.hpp"
#include "sumform/_ext/conversions.hpp"
#include "sumform/_ext/sequences.hpp"

namespace sumforms {
namespace ext {

// sumform._core.Window and PreparedValue, the namedtuple types of the
// windows and the values made here (set by the module's init, which owns
// them).
inline PyObject* windowType = NULL;
inline PyObject* preparedValueType = NULL;

namespace chunk_windows_detail {

// The empty formula, of mass 0, is never a candidate: no window of M starts below this.
constexpr double kLeastMass = std::numeric_limits<double>::denorm_min();

// One ion of the query: its terms, and its steps: step j holds for the least
// masses above j of the thresholds (ascending) and not above the others.
struct IonSteps {
  sumforms::CandidateIon ion;
  std::vector<double> thresholds;
  // Per step: (parity, dbe_min, filter, row_limit, tested), borrowed from
  // the call's arguments.
  std::vector<PyObject*> steps;
  std::vector<bool> tested;
};

// (ion, thresholds, steps), each step (parity, dbe_min, filter, row_limit, tested).
inline bool toIonSteps(PyObject* item, IonSteps& out) {
  PyObject *ion = NULL, *thresholds = NULL, *steps = NULL;
  PyObject* tuple = tupleOf(item);
  if (tuple == NULL) return false;
  bool ok = PyArg_ParseTuple(tuple, "OOO!;an ion's steps are (ion, thresholds, steps)", &ion, &thresholds,
                             &PyList_Type, &steps) != 0 &&
            toCandidateIon(ion, out.ion) && parseSequence(thresholds, "thresholds", out.thresholds, toDouble);
  if (ok && static_cast<std::size_t>(PyList_GET_SIZE(steps)) != out.thresholds.size() + 1) {
    PyErr_SetString(PyExc_ValueError, "steps: one more than the thresholds");
    ok = false;
  }
  for (Py_ssize_t j = 0; ok && j < PyList_GET_SIZE(steps); ++j) {
    PyObject* step = PyList_GET_ITEM(steps, j);
    if (!PyTuple_Check(step) || PyTuple_GET_SIZE(step) != 5) {
      PyErr_SetString(PyExc_ValueError, "a step is (parity, dbe_min, filter, row_limit, tested)");
      ok = false;
      break;
    }
    const int tested = PyObject_IsTrue(PyTuple_GET_ITEM(step, 4));
    ok = tested >= 0;
    out.steps.push_back(step);
    out.tested.push_back(tested > 0);
  }
  Py_DECREF(tuple);
  return ok;
}

// Python's max(a, b): b only when it is greater.
inline double pythonMax(double a, double b) { return b > a ? b : a; }

// M's window for the ion's window of m/z [low, high] (query.mass_window).
inline std::pair<double, double> massWindow(const sumforms::IonTerms& ion, double low, double high) {
  if (ion.molecules == 1.0 && ion.charge == 0.0 && ion.added == 0.0 && ion.lost == 0.0)
    return {pythonMax(low, 0.0), high};
  return sumforms::ionMassWindow(ion, low, high);
}

// The Window of one ion, as Query.core_windows makes it; sets `tested`
// when Python has rules left to test on its rows.
inline PyObject* windowOf(const IonSteps& ion, double low, double high, bool& tested) {
  std::pair<double, double> window = massWindow(ion.ion.terms, low, high);
  window.first = pythonMax(window.first, kLeastMass);
  std::size_t step = 0;
  while (step < ion.thresholds.size() && window.first > ion.thresholds[step]) ++step;
  tested = ion.tested[step];
  // The mass bounds, then the step's parity, dbe_min, filter and row_limit:
  // filled in place, as Py_BuildValue would after reading its format for
  // every window of a chunk.
  PyObject* fields = PyTuple_New(6);
  PyObject* massLow = fields == NULL ? NULL : PyFloat_FromDouble(window.first);
  PyObject* massHigh = massLow == NULL ? NULL : PyFloat_FromDouble(window.second);
  if (massHigh == NULL) {
    Py_XDECREF(massLow);
    Py_XDECREF(fields);
    return NULL;
  }
  PyTuple_SET_ITEM(fields, 0, massLow);
  PyTuple_SET_ITEM(fields, 1, massHigh);
  PyObject* hints = ion.steps[step];
  for (Py_ssize_t i = 0; i < 4; ++i) {
    PyObject* hint = PyTuple_GET_ITEM(hints, i);
    Py_INCREF(hint);
    PyTuple_SET_ITEM(fields, i + 2, hint);
  }
  return namedTupleOf(windowType, fields);
}

// The PreparedValue (measured, [window per ion], rows_are_result) of a
// value given as a float in (0, inf); None for any other (Python checks it,
// and says why it fails). rows_are_result: no rule is left for Python to
// test, which makes the rows the result where nothing is scored, as in
// every plan that asks for a chunk's windows.
inline PyObject* valueWindows(PyObject* value, double ppm, double tolerance, const std::vector<IonSteps>& ions) {
  if (!PyFloat_CheckExact(value)) Py_RETURN_NONE;
  const double measured = PyFloat_AS_DOUBLE(value);
  if (!(measured > 0.0 && measured < std::numeric_limits<double>::infinity())) Py_RETURN_NONE;
  // Query.window: +- the wider of the two tolerances (NaN: not given).
  double half = std::isnan(tolerance) ? 0.0 : tolerance;
  if (!std::isnan(ppm)) half = pythonMax(half, measured * (ppm * 1e-6));
  const double low = measured - half, high = measured + half;
  PyObject* windows = PyList_New(static_cast<Py_ssize_t>(ions.size()));
  if (windows == NULL) return NULL;
  bool untested = true;
  for (std::size_t i = 0; i < ions.size(); ++i) {
    bool tested = false;
    PyObject* window = windowOf(ions[i], low, high, tested);
    if (window == NULL) {
      Py_DECREF(windows);
      return NULL;
    }
    untested = untested && !tested;
    PyList_SET_ITEM(windows, static_cast<Py_ssize_t>(i), window);
  }
  // Filled in place, as tuple.__new__ fills an instance of a subtype, with
  // no tuple of the fields made first: a batch makes one for every value.
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(preparedValueType);
  PyObject* prepared = type->tp_alloc(type, 3);
  if (prepared == NULL) {
    Py_DECREF(windows);
    return NULL;
  }
  PyObject* rowsAreResult = untested ? Py_True : Py_False;
  Py_INCREF(value);
  Py_INCREF(rowsAreResult);
  PyTuple_SET_ITEM(prepared, 0, value);
  PyTuple_SET_ITEM(prepared, 1, windows);
  PyTuple_SET_ITEM(prepared, 2, rowsAreResult);
  return prepared;
}

// A float, or None as NaN.
inline bool toOptionalDouble(PyObject* item, double& out) {
  if (item == Py_None) {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  out = PyFloat_AsDouble(item);
  return !(out == -1.0 && PyErr_Occurred());
}

}  // namespace chunk_windows_detail

// chunk_windows(values, ppm, tolerance, ions): per value, a PreparedValue
// or None.
inline PyObject* chunkWindows(PyObject* self, PyObject* args) {
  using namespace chunk_windows_detail;
  (void)self;
  PyObject *values = NULL, *ppmArg = NULL, *toleranceArg = NULL, *ionsArg = NULL;
  if (!PyArg_ParseTuple(args, "OOOO:chunk_windows", &values, &ppmArg, &toleranceArg, &ionsArg)) return NULL;
  double ppm = 0.0, tolerance = 0.0;
  std::vector<IonSteps> ions;
  if (!toOptionalDouble(ppmArg, ppm) || !toOptionalDouble(toleranceArg, tolerance)) return NULL;
  try {
    if (!parseSequence(ionsArg, "ions", ions, toIonSteps)) return NULL;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  PyObject* sequence = PySequence_Fast(values, "values");
  if (sequence == NULL) return NULL;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence);
  PyObject* result = PyList_New(count);
  for (Py_ssize_t i = 0; result != NULL && i < count; ++i) {
    PyObject* prepared = valueWindows(PySequence_Fast_GET_ITEM(sequence, i), ppm, tolerance, ions);
    if (prepared == NULL) Py_CLEAR(result);
    else PyList_SET_ITEM(result, i, prepared);
  }
  Py_DECREF(sequence);
  return result;
}

}  // namespace ext
}  // namespace sumforms
