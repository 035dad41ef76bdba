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
#include "sumform/_ext/read_only_buffer.hpp"

namespace sumforms {
namespace ext {

// A finished result: rows x width int32 counts, read-only, C order. Made
// only by the searches: the type cannot be instantiated from Python.
struct RowsObject {
  BufferHead head;
  sumforms::RowBuffer* rows;  // owned, unless `owner` is set
  // Set when another object holds the rows (a value's candidates, which
  // took them rather than a copy): kept alive while the Rows is.
  std::shared_ptr<const void>* owner;
  bool truncated;  // the search stopped at the buffer's row limit
};

inline void releaseRows(PyObject* self) {
  RowsObject* rows = reinterpret_cast<RowsObject*>(self);
  if (rows->owner != NULL) delete rows->owner;
  else delete rows->rows;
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
    {Py_tp_dealloc, reinterpret_cast<void*>(&bufferDealloc<releaseRows>)},
    {Py_sq_length, reinterpret_cast<void*>(&bufferLength)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(&bufferGetBuffer)},
    {Py_tp_getset, rowsGetSet},
    {Py_tp_doc, const_cast<char*>("Rows of a search: a read-only buffer of int32 counts, rows x alphabet size, C order.")},
    {0, NULL},
};

inline PyType_Spec rowsTypeDefinition = {"sumform._core.Rows", sizeof(RowsObject), 0, Py_TPFLAGS_DEFAULT, rowsSlots};

inline PyTypeObject* rowsType = NULL;

// A Rows of `buffer`, neither owned nor held yet: the caller sets one.
inline RowsObject* rowsOver(const sumforms::RowBuffer& buffer, bool truncated) {
  PyObject* self = rowsType->tp_alloc(rowsType, 0);
  if (self == NULL) return NULL;
  RowsObject* rows = reinterpret_cast<RowsObject*>(self);
  BufferHead& head = rows->head;
  head.data = buffer.rows() == 0 ? noStorage() : buffer.row(0);
  head.format = "i";
  head.name = "Rows";
  head.ndim = 2;
  head.shape[0] = static_cast<Py_ssize_t>(buffer.rows());
  head.shape[1] = buffer.width();
  head.strides[1] = static_cast<Py_ssize_t>(sizeof(int32_t));
  head.strides[0] = head.shape[1] * head.strides[1];
  rows->truncated = truncated;
  return rows;
}

// Takes ownership of `buffer`.
inline PyObject* newRows(std::unique_ptr<sumforms::RowBuffer> buffer, bool truncated) {
  RowsObject* rows = rowsOver(*buffer, truncated);
  if (rows == NULL) return NULL;
  rows->rows = buffer.release();
  return reinterpret_cast<PyObject*>(rows);
}

// A Rows of rows held elsewhere, sharing their hold.
inline PyObject* newHeldRows(const std::shared_ptr<const sumforms::RowBuffer>& buffer, bool truncated) {
  std::shared_ptr<const void>* held = new (std::nothrow) std::shared_ptr<const void>(buffer);
  if (held == NULL) return PyErr_NoMemory();
  RowsObject* rows = rowsOver(*buffer, truncated);
  if (rows == NULL) {
    delete held;
    return NULL;
  }
  rows->owner = held;
  return reinterpret_cast<PyObject*>(rows);
}

// A column of a result: a read-only 1-D buffer of `count` items held by
// `owner` (the columns of a whole call, shared by its Column objects), which
// NumPy wraps in place: a copy into a bytes object would write every page
// of a large result again.
struct ColumnObject {
  BufferHead head;
  std::shared_ptr<const void>* owner;
};

inline void releaseColumn(PyObject* self) { delete reinterpret_cast<ColumnObject*>(self)->owner; }

// Made on first use, and only by the searches.
inline PyTypeObject* columnType() {
  return bufferTypeOnFirstUse<ColumnObject, releaseColumn>(
      "sumform._core.Column", "A column of a search's results: a read-only 1-D buffer (float64 or int32).");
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
  BufferHead& head = column->head;
  head.data = values.empty() ? noStorage() : values.data();
  head.format = bufferFormat<T>();
  head.name = "Column";
  head.ndim = 1;
  head.shape[0] = static_cast<Py_ssize_t>(values.size());
  head.strides[0] = static_cast<Py_ssize_t>(sizeof(T));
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
