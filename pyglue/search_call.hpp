// How every front end runs a core search: parse (done by the caller), search
// with the interpreter lock released, then build the result list with the lock
// held again. One error model for all modules:
//   arguments that do not parse   -> the parser's error (raised by the caller)
//   a signal (Ctrl-C) during the search -> the signal handler's exception,
//                                         normally KeyboardInterrupt
//   memory exhausted, in the core or while building the list -> MemoryError
// In every failing case nothing the call built is left behind.
#pragma once

#include "py_compat.h"

#include <chrono>
#include <cstddef>
#include <utility>

#include "core/composition_query.hpp"

namespace sumforms {
namespace python {

// A new list of rows, each a new list of ints in slot order; NULL with the
// error set on failure, after releasing the partial result (which owns every
// row and integer stored so far: one decref releases them all).
inline PyObject* rowsToList(const RowBuffer& rows) {
  const Py_ssize_t count = static_cast<Py_ssize_t>(rows.rows());
  const Py_ssize_t width = rows.width();
  PyObject* result = PyList_New(count);
  if (result == NULL) return NULL;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* row = PyList_New(width);
    if (row == NULL) goto fail;
    PyList_SET_ITEM(result, i, row);  // the result owns the row from here on
    const int32_t* counts = rows.row(static_cast<std::size_t>(i));
    for (Py_ssize_t j = 0; j < width; ++j) {
      PyObject* value = PyInt_FromLong(counts[j]);
      if (value == NULL) goto fail;
      PyList_SET_ITEM(row, j, value);  // the row owns the integer
    }
  }
  return result;
fail:
  // Unfilled slots are NULL, which list deallocation skips.
  Py_DECREF(result);
  return NULL;
}

// Poll hook for a search running without the interpreter lock. Taking the lock
// back costs a context switch when other threads want it, so the interpreter
// is asked about pending signals only every few milliseconds, which keeps a
// Ctrl-C well inside a tenth of a second.
class SignalPoll {
 public:
  explicit SignalPoll(PyThreadState* released) : released_(released), next_(clock::now() + kInterval) {}

  static bool poll(void* self) { return static_cast<SignalPoll*>(self)->check(); }
  PyThreadState* released() const { return released_; }

 private:
  using clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kInterval{5};

  bool check() {
    const clock::time_point now = clock::now();
    if (now < next_) return false;
    next_ = now + kInterval;
    PyEval_RestoreThread(released_);
    const bool raised = PyErr_CheckSignals() != 0;  // the exception stays pending
    released_ = PyEval_SaveThread();
    return raised;
  }

  PyThreadState* released_;
  clock::time_point next_;
};

// Runs search(RowBuffer&, SearchControl) -> SearchStatus without the
// interpreter lock, filling `rows`. True when the search completed; false with
// the error set (the signal handler's exception, or MemoryError) otherwise.
template <class Search>
bool searchWithoutInterpreter(RowBuffer& rows, Search&& search) {
  SignalPoll signals(PyEval_SaveThread());
  SearchControl control;
  control.poll = &SignalPoll::poll;
  control.context = &signals;
  const SearchStatus status = std::forward<Search>(search)(rows, control);
  PyEval_RestoreThread(signals.released());
  switch (status) {
    case SearchStatus::Complete:
    case SearchStatus::RowLimit:  // the caller set the limit and keeps the first rows
      return true;
    case SearchStatus::Cancelled:
      return false;  // the poll left the signal handler's exception pending
    case SearchStatus::OutOfMemory:
      break;
  }
  PyErr_NoMemory();
  return false;
}

// The same, returning a new result list, or NULL with an error set.
template <class Search>
PyObject* runSearch(int width, Search&& search) {
  RowBuffer rows(width);
  if (!searchWithoutInterpreter(rows, std::forward<Search>(search))) return NULL;
  return rowsToList(rows);
}

}  // namespace python
}  // namespace sumforms
