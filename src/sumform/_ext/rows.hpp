// sumform._core.Rows: a search's rows as one int32 buffer, which NumPy
// wraps without an interpreter object per row.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "core/composition_query.hpp"
#include "pyglue/search_call.hpp"

namespace sumforms {
namespace ext {

// A finished result: rows x width int32 counts, read-only, C order. Made
// only by the searches: the type cannot be instantiated from Python.
struct RowsObject {
  PyObject_HEAD
  sumforms::RowBuffer* rows;
  Py_ssize_t shape[2];
  Py_ssize_t strides[2];
  bool truncated;  // the search stopped at the buffer's row limit
};

inline void rowsDealloc(PyObject* self) {
  delete reinterpret_cast<RowsObject*>(self)->rows;
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

inline Py_ssize_t rowsLength(PyObject* self) { return reinterpret_cast<RowsObject*>(self)->shape[0]; }

inline int rowsGetBuffer(PyObject* self, Py_buffer* view, int flags) {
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

inline PyObject* rowsTruncated(PyObject* self, void* unused) {
  (void)unused;
  return PyBool_FromLong(reinterpret_cast<RowsObject*>(self)->truncated);
}

inline PyGetSetDef rowsGetSet[] = {
    {const_cast<char*>("truncated"), &rowsTruncated, NULL,
     const_cast<char*>("Whether the search found more rows than its row limit (these are the first)."), NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

inline PyType_Slot rowsSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&rowsDealloc)},
    {Py_sq_length, reinterpret_cast<void*>(&rowsLength)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(&rowsGetBuffer)},
    {Py_tp_getset, rowsGetSet},
    {Py_tp_doc, const_cast<char*>("Rows of a search: a read-only buffer of int32 counts, rows x alphabet size, C order.")},
    {0, NULL},
};

inline PyType_Spec rowsTypeDefinition = {"sumform._core.Rows", sizeof(RowsObject), 0, Py_TPFLAGS_DEFAULT, rowsSlots};

inline PyTypeObject* rowsType = NULL;

// Takes ownership of `buffer`.
inline PyObject* newRows(std::unique_ptr<sumforms::RowBuffer> buffer, bool truncated) {
  PyObject* self = rowsType->tp_alloc(rowsType, 0);
  if (self == NULL) return NULL;
  RowsObject* rows = reinterpret_cast<RowsObject*>(self);
  rows->shape[0] = static_cast<Py_ssize_t>(buffer->rows());
  rows->shape[1] = buffer->width();
  rows->strides[1] = static_cast<Py_ssize_t>(sizeof(int32_t));
  rows->strides[0] = rows->shape[1] * rows->strides[1];
  rows->truncated = truncated;
  rows->rows = buffer.release();
  return self;
}

// A column of a result: a read-only 1-D buffer of `count` items held by
// `owner` (the columns of a whole call, shared by its Column objects), which
// NumPy wraps in place: a copy into a bytes object would write every page
// of a large result again.
struct ColumnObject {
  PyObject_HEAD
  std::shared_ptr<const void>* owner;
  const void* data;
  Py_ssize_t shape[1];
  Py_ssize_t strides[1];
  const char* format;
};

inline void columnDealloc(PyObject* self) {
  delete reinterpret_cast<ColumnObject*>(self)->owner;
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

inline Py_ssize_t columnLength(PyObject* self) { return reinterpret_cast<ColumnObject*>(self)->shape[0]; }

inline int columnGetBuffer(PyObject* self, Py_buffer* view, int flags) {
  if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
    PyErr_SetString(PyExc_BufferError, "Column is read-only");
    view->obj = NULL;
    return -1;
  }
  ColumnObject* column = reinterpret_cast<ColumnObject*>(self);
  static const double kNoItems = 0.0;  // an empty column may have no storage
  view->buf = const_cast<void*>(column->shape[0] == 0 ? static_cast<const void*>(&kNoItems) : column->data);
  view->obj = self;
  Py_INCREF(self);
  view->len = column->shape[0] * column->strides[0];
  view->readonly = 1;
  view->itemsize = column->strides[0];
  view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char*>(column->format) : NULL;
  view->ndim = 1;
  view->shape = (flags & PyBUF_ND) == PyBUF_ND ? column->shape : NULL;
  view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? column->strides : NULL;
  view->suboffsets = NULL;
  view->internal = NULL;
  return 0;
}

// Made on first use, and only by the searches (no tp_new).
inline PyTypeObject* columnType() {
  static PyTypeObject* type = NULL;
  if (type != NULL) return type;
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&columnDealloc)},
      {Py_sq_length, reinterpret_cast<void*>(&columnLength)},
      {Py_bf_getbuffer, reinterpret_cast<void*>(&columnGetBuffer)},
      {Py_tp_doc, const_cast<char*>("A column of a search's results: a read-only 1-D buffer (float64 or int32).")},
      {0, NULL},
  };
  static PyType_Spec definition = {"sumform._core.Column", sizeof(ColumnObject), 0, Py_TPFLAGS_DEFAULT, slots};
  type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&definition));
  if (type != NULL) type->tp_new = NULL;
  return type;
}

template <class T>
constexpr const char* bufferFormat();
template <>
constexpr const char* bufferFormat<double>() { return "d"; }
template <>
constexpr const char* bufferFormat<int32_t>() { return "i"; }

// A Column of `values`, which `owner` keeps alive.
template <class Values>
inline PyObject* newColumn(const std::shared_ptr<const void>& owner, const Values& values) {
  using T = typename Values::value_type;
  PyTypeObject* type = columnType();
  if (type == NULL) return NULL;
  std::shared_ptr<const void>* held = new (std::nothrow) std::shared_ptr<const void>(owner);
  if (held == NULL) return PyErr_NoMemory();
  PyObject* self = type->tp_alloc(type, 0);
  if (self == NULL) {
    delete held;
    return NULL;
  }
  ColumnObject* column = reinterpret_cast<ColumnObject*>(self);
  column->owner = held;
  column->data = values.data();
  column->shape[0] = static_cast<Py_ssize_t>(values.size());
  column->strides[0] = static_cast<Py_ssize_t>(sizeof(T));
  column->format = bufferFormat<T>();
  return self;
}

// Like sumforms::python::runSearch, but the result is the buffer itself.
template <class Search>
inline PyObject* runSearchToRows(int width, Search&& search) {
  std::unique_ptr<sumforms::RowBuffer> buffer;
  try {
    buffer.reset(new sumforms::RowBuffer(width));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  if (!sumforms::python::searchWithoutInterpreter(*buffer, search)) return NULL;
  return newRows(std::move(buffer), false);
}

}  // namespace ext
}  // namespace sumforms
