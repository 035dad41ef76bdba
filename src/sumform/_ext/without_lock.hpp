// Core work run with the interpreter lock released. The core reports bad
// settings as std::invalid_argument and exhausted memory as std::bad_alloc;
// neither may cross into Python, and the Python error can only be set once
// the lock is held again.
#pragma once

#include <Python.h>

#include <new>
#include <stdexcept>
#include <string>

namespace sumforms {
namespace ext {

// Runs work() without the interpreter lock; false with ValueError or
// MemoryError set when it threw.
template <class Work>
bool runWithoutLock(Work&& work) {
  std::string error;
  bool outOfMemory = false;
  Py_BEGIN_ALLOW_THREADS
  try {
    work();
  } catch (const std::invalid_argument& e) {
    error = e.what();
  } catch (const std::bad_alloc&) {
    outOfMemory = true;
  }
  Py_END_ALLOW_THREADS
  if (outOfMemory) {
    PyErr_NoMemory();
    return false;
  }
  if (!error.empty()) {
    PyErr_SetString(PyExc_ValueError, error.c_str());
    return false;
  }
  return true;
}

}  // namespace ext
}  // namespace sumforms
