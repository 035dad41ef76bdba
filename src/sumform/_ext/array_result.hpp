// One value's ArrayResult made by the call that searched it: NumPy's
// read-only arrays over the columns' buffers, and the result object with
// them, without a Python frame between (find as arrays in a loop pays that
// frame, its calls and its attribute lookups once per mass, as much as the
// columns of a small result cost to write).
#pragma once

#include <Python.h>

#include "sumform/_ext/window_search.hpp"

namespace sumforms {
namespace ext {

// What a value's ArrayResult takes besides its columns, the same for every
// value of a plan: (ArrayResult, elements, adducts, numpy.asarray,
// numpy.frombuffer, numpy's int32 dtype); borrowed from the layout tuple.
struct ArrayLayout {
  PyTypeObject* type = NULL;
  PyObject *elements = NULL, *adducts = NULL, *asarray = NULL, *frombuffer = NULL, *int32 = NULL;
};

// False with the error set.
inline bool parseArrayLayout(PyObject* layout, ArrayLayout& out) {
  if (!PyTuple_Check(layout) || PyTuple_GET_SIZE(layout) != 6 || !PyType_Check(PyTuple_GET_ITEM(layout, 0))) {
    PyErr_SetString(PyExc_TypeError, "layout: a tuple (type, elements, adducts, asarray, frombuffer, int32)");
    return false;
  }
  out.type = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(layout, 0));
  out.elements = PyTuple_GET_ITEM(layout, 1);
  out.adducts = PyTuple_GET_ITEM(layout, 2);
  out.asarray = PyTuple_GET_ITEM(layout, 3);
  out.frombuffer = PyTuple_GET_ITEM(layout, 4);
  out.int32 = PyTuple_GET_ITEM(layout, 5);
  return true;
}

// The result's fields as the class declares them, interned once (with the
// interpreter lock); NULL with the error set.
inline PyObject* const* arrayResultFields() {
  static PyObject* fields[6] = {NULL};
  static const char* const names[6] = {"counts", "elements", "mass", "mz", "adduct", "adducts"};
  for (int i = 0; i < 6; ++i)
    if (fields[i] == NULL && (fields[i] = PyUnicode_InternFromString(names[i])) == NULL) return NULL;
  return fields;
}

// layout.type's object of `columns`: asarray(counts), frombuffer(mass),
// frombuffer(mz) and frombuffer(ion, int32), each viewing its buffer in
// place (read-only, as the buffers are), set in the object's dict as the
// frozen dataclass's own __init__ would set them. A new reference, or NULL
// with the error set.
inline PyObject* arrayResultOf(const ArrayLayout& layout, const ColumnObjects& columns) {
  PyObject* const* fields = arrayResultFields();
  if (fields == NULL) return NULL;
  PyObject* values[6] = {NULL, layout.elements, NULL, NULL, NULL, layout.adducts};
  values[0] = PyObject_CallFunctionObjArgs(layout.asarray, columns.counts, NULL);
  values[2] = values[0] == NULL ? NULL : PyObject_CallFunctionObjArgs(layout.frombuffer, columns.mass, NULL);
  values[3] = values[2] == NULL ? NULL : PyObject_CallFunctionObjArgs(layout.frombuffer, columns.mz, NULL);
  values[4] = values[3] == NULL ? NULL : PyObject_CallFunctionObjArgs(layout.frombuffer, columns.ion, layout.int32, NULL);
  PyObject* result = NULL;
  if (values[4] != NULL) {
    PyObject* noArgs = PyTuple_New(0);
    result = noArgs == NULL ? NULL : PyBaseObject_Type.tp_new(layout.type, noArgs, NULL);
    Py_XDECREF(noArgs);
  }
  PyObject* dict = result == NULL ? NULL : PyObject_GenericGetDict(result, NULL);
  bool ok = dict != NULL;
  for (int i = 0; ok && i < 6; ++i) ok = PyDict_SetItem(dict, fields[i], values[i]) == 0;
  Py_XDECREF(dict);
  for (int i : {0, 2, 3, 4}) Py_XDECREF(values[i]);
  if (!ok) Py_CLEAR(result);
  return result;
}

}  // namespace ext
}  // namespace sumforms
