// Python sequences into C++ vectors, one converter per item type, for every
// file of the extension. Each returns false with the Python error set. And
// the way back: a list of floats, a tuple as a namedtuple type.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace sumforms {
namespace ext {

// `item` as a tuple (a new reference, or NULL with the error set): itself
// when it is one, a namedtuple included, whose items PySequence_Tuple would
// copy into a new tuple on every call; else a tuple of its items.
inline PyObject* tupleOf(PyObject* item) {
  if (!PyTuple_Check(item)) return PySequence_Tuple(item);
  Py_INCREF(item);
  return item;
}

// Items of a sequence, each converted by convert(item, out&) -> bool.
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

// An int that fits in 32 bits; beyond, `error` (OverflowError, as the
// argument parser raises it, unless told) naming `what`.
inline bool toInt32As(PyObject* item, int32_t& out, const char* what, PyObject* error) {
  const long value = PyLong_AsLong(item);
  if (value == -1 && PyErr_Occurred()) return false;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    PyErr_Format(error, "%s outside 32 bits", what);
    return false;
  }
  out = static_cast<int32_t>(value);
  return true;
}

inline bool toInt32(PyObject* item, int32_t& out) { return toInt32As(item, out, "count", PyExc_OverflowError); }

inline bool toInt(PyObject* item, int& out) {
  int32_t value = 0;
  if (!toInt32(item, value)) return false;
  out = value;
  return true;
}

inline bool toDouble(PyObject* item, double& out) {
  out = PyFloat_AsDouble(item);
  return !(out == -1.0 && PyErr_Occurred());
}

inline bool toString(PyObject* item, std::string& out) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(item, &size);
  if (text == NULL) return false;
  out.assign(text, static_cast<std::size_t>(size));
  return true;
}

// Exactly `count` int32 items of a count row; ValueError names `name`.
inline bool parseCounts(PyObject* what, const char* name, std::size_t count, std::vector<int32_t>& out) {
  const auto convert = [name](PyObject* item, int32_t& n) {
    if (toInt32As(item, n, "count", PyExc_ValueError)) return true;
    if (PyErr_ExceptionMatches(PyExc_ValueError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_ValueError, "%s: count outside 32 bits", name);
    }
    return false;
  };
  if (!parseSequence(what, name, out, convert)) return false;
  if (out.size() == count) return true;
  PyErr_Format(PyExc_ValueError, "%s: %zu counts expected", name, count);
  return false;
}

// A list of the doubles of `values`; NULL with the Python error set.
template <class Values>
inline PyObject* floatList(const Values& values) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (list == NULL) return NULL;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* number = PyFloat_FromDouble(values[i]);
    if (number == NULL) {
      Py_DECREF(list);
      return NULL;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), number);
  }
  return list;
}

// `fields` (a tuple, or NULL; stolen) as an object of the namedtuple type
// `type`: what the type's __new__ makes, tuple.__new__ of its items, without
// the call into its Python code. A new reference, or NULL with the error set.
inline PyObject* namedTupleOf(PyObject* type, PyObject* fields) {
  PyObject* args = fields == NULL ? NULL : PyTuple_Pack(1, fields);
  Py_XDECREF(fields);
  PyObject* named = args == NULL ? NULL : PyTuple_Type.tp_new(reinterpret_cast<PyTypeObject*>(type), args, NULL);
  Py_XDECREF(args);
  return named;
}

}  // namespace ext
}  // namespace sumforms
