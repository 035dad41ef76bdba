// What the extension's read-only buffers (Rows, Column, Text) share: a head
// that describes the storage an object owns, the buffer protocol and length
// read from it, the dealloc that frees that storage with the object, and
// the type of each, which Python cannot instantiate.
#pragma once

#include <Python.h>

namespace sumforms {
namespace ext {

// The first member of each buffer object: `ndim` dimensions (1 or 2) of
// `shape` and `strides` in bytes, C order, items of strides[ndim - 1] bytes
// in the struct module's `format`, at `data` (any valid address when the
// storage is empty). `name` says which type refused a writable view.
struct BufferHead {
  PyObject_HEAD
  const void* data;
  const char* format;
  const char* name;
  int ndim;
  Py_ssize_t shape[2];
  Py_ssize_t strides[2];
};

inline BufferHead* headOf(PyObject* self) { return reinterpret_cast<BufferHead*>(self); }

// An empty storage may have no block; its views point here.
inline const void* noStorage() {
  static const double none = 0.0;
  return &none;
}

inline Py_ssize_t bufferLength(PyObject* self) { return headOf(self)->shape[0]; }

// BufferError "<name> is read-only", its message made once per name:
// NumPy's frombuffer asks for a writable view first on every call (and
// clears the error), and formatting the message each time cost as much as
// the view itself.
inline void setReadOnlyError(const char* name) {
  struct Message {
    const char* name;
    PyObject* text;
  };
  static Message made[4] = {};
  for (Message& message : made) {
    if (message.name == NULL) {
      message.text = PyUnicode_FromFormat("%s is read-only", name);
      if (message.text == NULL) return;
      message.name = name;
    }
    if (message.name == name) {
      PyErr_SetObject(PyExc_BufferError, message.text);
      return;
    }
  }
  PyErr_Format(PyExc_BufferError, "%s is read-only", name);
}

inline int bufferGetBuffer(PyObject* self, Py_buffer* view, int flags) {
  const BufferHead* head = headOf(self);
  if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
    setReadOnlyError(head->name);
    view->obj = NULL;
    return -1;
  }
  view->buf = const_cast<void*>(head->data);
  view->obj = self;
  Py_INCREF(self);
  view->len = head->shape[0] * head->strides[0];
  view->readonly = 1;
  view->itemsize = head->strides[head->ndim - 1];
  view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char*>(head->format) : NULL;
  view->ndim = head->ndim;
  view->shape = (flags & PyBUF_ND) == PyBUF_ND ? const_cast<Py_ssize_t*>(head->shape) : NULL;
  view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? const_cast<Py_ssize_t*>(head->strides) : NULL;
  view->suboffsets = NULL;
  view->internal = NULL;
  return 0;
}

// tp_dealloc of a buffer type whose objects' storage Release(self) frees.
template <void (*Release)(PyObject*)>
void bufferDealloc(PyObject* self) {
  Release(self);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// The buffer type of objects `Object` made on first use (kept for the
// process), which only the extension makes: a call of the type from Python
// would make one without storage. NULL with the error set.
template <class Object, void (*Release)(PyObject*)>
PyTypeObject* bufferTypeOnFirstUse(const char* name, const char* doc) {
  static PyTypeObject* type = NULL;
  if (type != NULL) return type;
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&bufferDealloc<Release>)},
      {Py_sq_length, reinterpret_cast<void*>(&bufferLength)},
      {Py_bf_getbuffer, reinterpret_cast<void*>(&bufferGetBuffer)},
      {Py_tp_doc, const_cast<char*>(doc)},
      {0, NULL},
  };
  static PyType_Spec spec = {name, static_cast<int>(sizeof(Object)), 0, Py_TPFLAGS_DEFAULT, slots};
  type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  if (type != NULL) type->tp_new = NULL;
  return type;
}

}  // namespace ext
}  // namespace sumforms
