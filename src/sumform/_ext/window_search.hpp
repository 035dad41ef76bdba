// The searches of one decomposer call: many windows, each with its own
// buffer, searched in one stretch without the interpreter lock, and what the
// call makes of their rows (candidate lines, candidate columns) in the same
// stretch.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/candidate_text.hpp"
#include "core/composition_query.hpp"
#include "core/decompose.hpp"
#include "core/exact_search.hpp"
#include "pyglue/search_call.hpp"
#include "sumform/_ext/conversions.hpp"
#include "sumform/_ext/rows.hpp"
#include "sumform/_ext/stop.hpp"

namespace sumforms {
namespace ext {

// The decomposer is shared by the threads of a batch: it grows its tables
// under its own lock (core/decompose.hpp), and the call holds a reference,
// so that the tables outlive the call even when their owner goes meanwhile.
class WindowSearch {
 public:
  explicit WindowSearch(std::shared_ptr<const sumforms::Decomposer> decomposer)
      : decomposer_(std::move(decomposer)), alphabet_(decomposer_->alphabet()) {}

  // False with the error set.
  bool parse(PyObject* windows, double dbeMax, PyObject* stop) {
    query_.dbeMax = dbeMax;
    query_.ranges = decomposer_->ranges();
    if (!parseSequence(windows, "windows", windows_, toWindow) || !parseStop(stop, stop_)) return false;
    try {
      for (const Window& window : windows_)
        if (window.legacySeven && !seven_) seven_.reset(new sumforms::LegacySevenRulesFilter(alphabet_));
      truncated_.assign(windows_.size(), 0);
      held_.resize(windows_.size());
      buffers_.resize(windows_.size());
      for (std::size_t i = 0; i < windows_.size(); ++i) {
        buffers_[i].reset(new sumforms::RowBuffer(static_cast<int>(alphabet_.size())));
        buffers_[i]->limitRows(windows_[i].rowLimit);
      }
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      return false;
    }
    return true;
  }

  const sumforms::Alphabet& alphabet() const { return alphabet_; }
  std::size_t windows() const { return windows_.size(); }
  const sumforms::RowBuffer* rows(std::size_t window) const { return buffers_[window].get(); }

  // A window's rows taken, for a result that holds them rather than a copy;
  // the window's buffer is left empty, and what took the rows hands them
  // back through heldBy for the window's Rows. Without the lock, as run's
  // finish.
  sumforms::RowBuffer takeRows(std::size_t window) { return std::move(*buffers_[window]); }

  // With the lock: window `window`'s rows, taken, now live in `rows`, which
  // the window's Rows then shares.
  void heldBy(std::size_t window, std::shared_ptr<const sumforms::RowBuffer> rows) {
    held_[window] = std::move(rows);
  }

  // Searches every window, then calls finish(control) -> SearchStatus, all
  // without the interpreter lock. True when both completed; false with the
  // error set (KeyboardInterrupt when stopped, MemoryError).
  template <class Finish>
  bool run(Finish&& finish) {
    auto searchAll = [&](sumforms::RowBuffer&, sumforms::SearchControl control) {
      stop_.inner = control;
      try {
        const sumforms::SearchStatus status = searchEach();
        return status == sumforms::SearchStatus::Complete ? finish(stop_.control()) : status;
      } catch (const std::bad_alloc&) {
        return sumforms::SearchStatus::OutOfMemory;
      }
    };
    sumforms::RowBuffer unused(static_cast<int>(alphabet_.size()));
    if (sumforms::python::searchWithoutInterpreter(unused, searchAll)) return true;
    // Cancelled by the flag rather than by a signal: nothing is pending yet.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_KeyboardInterrupt, "search stopped");
    return false;
  }

  // A list of one Rows per window; takes the buffers (or shares the rows
  // that a result took).
  PyObject* rowsList() {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(buffers_.size()));
    if (list == NULL) return NULL;
    for (std::size_t i = 0; i < buffers_.size(); ++i) {
      PyObject* rows = held_[i] ? newHeldRows(held_[i], truncated_[i] != 0)
                                : newRows(std::move(buffers_[i]), truncated_[i] != 0);
      if (rows == NULL) {
        Py_DECREF(list);
        return NULL;
      }
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), rows);
    }
    return list;
  }

 private:
  // The first window that did not complete ends the call, unless it only
  // reached its row limit, which is that window's own matter.
  //
  // Each window is searched into a buffer the thread keeps from one window
  // and call to the next, then its rows copied into a block of their size:
  // a buffer grown afresh per window writes every row into fresh pages
  // (some of them twice, as it doubles), and on many threads those page
  // faults contend for the process's memory map. A window of more than
  // kKeptCounts counts takes the buffer itself (no copy of a large result),
  // and the thread then keeps none.
  sumforms::SearchStatus searchEach() {
    thread_local sumforms::RowBuffer scratch(0);
    const int width = static_cast<int>(alphabet_.size());
    if (scratch.width() != width) scratch = sumforms::RowBuffer(width);
    for (std::size_t i = 0; i < windows_.size(); ++i) {
      query_.massLow = windows_[i].low;
      query_.massHigh = windows_[i].high;
      query_.parity = windows_[i].parity;
      query_.dbeMin = windows_[i].dbeMin;
      query_.filter = windows_[i].filter ? windows_[i].filter.get() : windows_[i].legacySeven ? seven_.get() : nullptr;
      scratch.clear();
      scratch.limitRows(windows_[i].rowLimit);
      const sumforms::SearchStatus status = decomposer_->search(query_, scratch, stop_.control());
      try {
        if (scratch.reservedCounts() > kKeptCounts) *buffers_[i] = std::move(scratch);
        else *buffers_[i] = scratch;
      } catch (const std::bad_alloc&) {
        return sumforms::SearchStatus::OutOfMemory;
      }
      if (status == sumforms::SearchStatus::RowLimit) {
        truncated_[i] = 1;
      } else if (status != sumforms::SearchStatus::Complete) {
        return status;
      }
    }
    return sumforms::SearchStatus::Complete;
  }

  // The most counts a thread's search buffer keeps between windows.
  static constexpr std::size_t kKeptCounts = sumforms::large_block::kAdvisedFrom / sizeof(int32_t);

  std::shared_ptr<const sumforms::Decomposer> decomposer_;
  const sumforms::Alphabet& alphabet_;
  sumforms::ExactQuery query_;
  std::vector<Window> windows_;
  StopPoll stop_{};
  std::unique_ptr<sumforms::LegacySevenRulesFilter> seven_;
  std::vector<std::unique_ptr<sumforms::RowBuffer>> buffers_;
  std::vector<std::shared_ptr<const sumforms::RowBuffer>> held_;  // by window: its rows where a result took them
  std::vector<char> truncated_;
};

// What the call makes of one measured value's rows, or nothing (`made`
// false: the caller makes it from the Rows).
struct ValueEntry {
  bool made = false;
  std::string prefix;
  double measured = 0.0;
  std::vector<sumforms::IonRows> found;
  std::vector<std::size_t> windows;  // by part: the window of its rows
};

// Parses the entries, [None | ([prefix,] measured, [(ion, window), ...]), ...],
// against the searched windows; the ions are kept in `ions`, whose elements
// do not move. False with the error set.
class EntryParser {
 public:
  EntryParser(const WindowSearch& search, bool withPrefix) : search_(search), withPrefix_(withPrefix) {}

  bool parse(PyObject* entries, std::vector<ValueEntry>& out) {
    return parseSequence(entries, "entries", out, [this](PyObject* item, ValueEntry& entry) {
      return item == Py_None || entryOf(item, entry);
    });
  }

  // The entry of one value given apart: `measured` and its parts.
  bool value(double measured, PyObject* parts, ValueEntry& out) {
    out.measured = measured;
    out.windows.clear();
    out.made = parseSequence(parts, "parts", out.found, [this, &out](PyObject* part, sumforms::IonRows& rows) {
      return partOf(part, rows, out.windows);
    });
    return out.made;
  }

 private:
  bool entryOf(PyObject* item, ValueEntry& out) {
    PyObject *prefix = NULL, *parts = NULL;
    PyObject* tuple = PySequence_Tuple(item);
    if (tuple == NULL) return false;
    const bool parsed = withPrefix_ ? PyArg_ParseTuple(tuple, "UdO;an entry is (prefix, measured, parts)", &prefix,
                                                       &out.measured, &parts) != 0 &&
                                          toString(prefix, out.prefix)
                                    : PyArg_ParseTuple(tuple, "dO;an entry is (measured, parts)", &out.measured,
                                                       &parts) != 0;
    const bool ok = parsed && value(out.measured, parts, out);
    Py_DECREF(tuple);
    return ok;
  }

  // (ion, window): the window's rows, searched for that ion; the window
  // appended to `windows`.
  bool partOf(PyObject* item, sumforms::IonRows& out, std::vector<std::size_t>& windows) {
    PyObject* ion = NULL;
    Py_ssize_t window = -1;
    PyObject* pair = PySequence_Tuple(item);
    bool ok = pair != NULL && PyArg_ParseTuple(pair, "On;a part is (ion, window)", &ion, &window) != 0;
    Py_XDECREF(pair);
    if (ok && (window < 0 || static_cast<std::size_t>(window) >= search_.windows())) {
      PyErr_SetString(PyExc_IndexError, "part: no such window");
      ok = false;
    }
    if (!ok) return false;
    const sumforms::CandidateIon* parsed = ionOf(ion);
    if (parsed == nullptr) return false;
    try {
      windows.push_back(static_cast<std::size_t>(window));
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      return false;
    }
    out = {search_.rows(static_cast<std::size_t>(window)), parsed};
    return true;
  }

  // The ion parsed, once per object: every value of a chunk names the same
  // few ion objects, and the parse runs with the interpreter lock held,
  // which a batch's other threads wait for. The entries hold the objects
  // for the whole parse, so that their addresses name them.
  const sumforms::CandidateIon* ionOf(PyObject* ion) {
    for (const auto& known : parsedIons_)
      if (known.first == ion) return known.second;
    try {
      ions_.emplace_back();
      if (!toCandidateIon(ion, ions_.back())) return nullptr;
      parsedIons_.emplace_back(ion, &ions_.back());
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      return nullptr;
    }
    return &ions_.back();
  }

  const WindowSearch& search_;
  const bool withPrefix_;
  std::deque<sumforms::CandidateIon> ions_;
  std::vector<std::pair<PyObject*, const sumforms::CandidateIon*>> parsedIons_;
};


// The columns' buffers, new references: counts a Rows, mass and mz (float64)
// and ion (int32) Columns, all sharing the call's columns. False with the
// error set and none made.
struct ColumnObjects {
  PyObject *counts = NULL, *mass = NULL, *mz = NULL, *ion = NULL;

  ColumnObjects() = default;
  ColumnObjects(const ColumnObjects&) = delete;
  ColumnObjects& operator=(const ColumnObjects&) = delete;
  ~ColumnObjects() {
    Py_XDECREF(counts);
    Py_XDECREF(mass);
    Py_XDECREF(mz);
    Py_XDECREF(ion);
  }

  bool make(std::unique_ptr<sumforms::CandidateColumns> columns) {
    std::unique_ptr<sumforms::RowBuffer> rows;
    std::shared_ptr<const void> owner;
    try {
      rows.reset(new sumforms::RowBuffer(std::move(columns->counts)));
      owner = std::shared_ptr<const sumforms::CandidateColumns>(std::move(columns));
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      return false;
    }
    const auto* held = static_cast<const sumforms::CandidateColumns*>(owner.get());
    mass = newColumn(owner, held->mass);
    mz = mass == NULL ? NULL : newColumn(owner, held->mz);
    ion = mz == NULL ? NULL : newColumn(owner, held->ion);
    counts = ion == NULL ? NULL : newRows(std::move(rows), false);
    return counts != NULL;
  }
};

// (counts Rows, mass, mz, ion, offsets): the columns as read-only buffers
// of int32 and float64 (Rows and Columns sharing the call's columns), the
// offsets a list.
inline PyObject* columnsTuple(std::unique_ptr<sumforms::CandidateColumns> columns) {
  PyObject* offsets = PyList_New(static_cast<Py_ssize_t>(columns->offsets.size()));
  if (offsets == NULL) return NULL;
  for (std::size_t i = 0; i < columns->offsets.size(); ++i) {
    PyObject* offset = PyLong_FromLongLong(columns->offsets[i]);
    if (offset == NULL) {
      Py_DECREF(offsets);
      return NULL;
    }
    PyList_SET_ITEM(offsets, static_cast<Py_ssize_t>(i), offset);
  }
  ColumnObjects made;
  PyObject* result = !made.make(std::move(columns)) ? NULL
                                                    : PyTuple_Pack(5, made.counts, made.mass, made.mz, made.ion, offsets);
  Py_DECREF(offsets);
  return result;
}

}  // namespace ext
}  // namespace sumforms
