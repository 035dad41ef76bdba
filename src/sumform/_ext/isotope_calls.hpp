// The isotope functions of sumform._core: patterns of ions, and isotope
// scores of candidate rows against measured peaks. Conversion only: the
// package checks what a user typed, the core computes.
//
// The computation runs without the interpreter lock, polling for signals as
// the searches do (a Ctrl-C ends it within milliseconds); the core keeps two
// threads out of IsoSpec's shared tables by a lock of its own.
#pragma once

#include "pyglue/py_compat.h"
#include "sumform/_ext/sequences.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/isotope_pattern.hpp"
#include "pyglue/search_call.hpp"

namespace sumforms {
namespace isotope_calls {

// Runs `body`, turning the core's exceptions into Python's: bad input into
// ValueError (its message as it is), exhausted memory into MemoryError.
template <class Body>
PyObject* guarded(Body&& body) {
  // The result of body passes through as it is, so a NULL that already carries a Python error
  // keeps that error. Everything here touches Python's error state, so the caller must hold the
  // interpreter lock.
  try {
    return body();
  } catch (const std::invalid_argument& error) {
    PyErr_SetString(PyExc_ValueError, error.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  }
  return NULL;
}

// What the computation of patterns ran out of; the callers add the formula.
constexpr const char* kPatternOutOfMemory = "out of memory computing an isotope pattern";

// Runs compute(SearchControl) without the interpreter lock, polling for
// signals; then build(result) with the lock. Bad input raises ValueError, a
// signal the handler's exception (KeyboardInterrupt), exhausted memory a
// MemoryError that says a pattern was being computed.
template <class Compute, class Build>
PyObject* withoutInterpreter(Compute&& compute, Build&& build) {
  // From here until PyEval_RestoreThread no Python object or error may be touched by this
  // function: the thread state is handed to signals, and the catch blocks below only record what
  // happened, to be raised once the lock is back.
  python::SignalPoll signals(PyEval_SaveThread());
  SearchControl control;
  control.poll = &python::SignalPoll::poll;
  // The context is a plain pointer to the local signals object, so the control, and any copy
  // compute makes of it, must not outlive this call.
  control.context = &signals;
  enum class Outcome { Done, BadInput, Cancelled, OutOfMemory } outcome = Outcome::Done;
  std::string message;
  // Declared outside the try so that build can still read it after the lock is back. The type that
  // compute returns must therefore be default constructible and assignable.
  decltype(compute(control)) result{};
  try {
    result = compute(control);
  } catch (const std::invalid_argument& error) {
    outcome = Outcome::BadInput;
    // The text is copied because the exception object, and the buffer what() points to, end with
    // the catch block, while PyErr_SetString has to wait for the lock.
    message = error.what();
  } catch (const SearchCancelled&) {
    outcome = Outcome::Cancelled;  // the poll left the handler's exception pending
  } catch (const std::bad_alloc&) {
    outcome = Outcome::OutOfMemory;
  }
  // This comes before every branch of the switch: setting an error or building the result without
  // the lock would corrupt the interpreter's state.
  PyEval_RestoreThread(signals.released());
  switch (outcome) {
    case Outcome::Done:
      // Building the Python result can fail too. It goes through guarded, so a bad_alloc thrown
      // there becomes a plain MemoryError, without the text about computing a pattern.
      return guarded([&]() { return build(result); });
    case Outcome::BadInput:
      PyErr_SetString(PyExc_ValueError, message.c_str());
      return NULL;
    case Outcome::Cancelled:
      return NULL;
    case Outcome::OutOfMemory:
      break;
  }
  PyErr_SetString(PyExc_MemoryError, kPatternOutOfMemory);
  return NULL;
}

// One atom kind per name ("C", "[13C]", "D"); false with ValueError set.
inline bool parseKinds(PyObject* names, std::vector<AtomKind>& kinds) {
  // Two steps: the names are first copied into C++ strings, then each is looked up in the core.
  // The kinds are appended in the order of the names, one per name even if a name repeats, because
  // counts and deltas are matched to them by position.
  std::vector<std::string> symbols;
  if (!ext::parseSequence(names, "names must be a sequence of atom names", symbols, ext::toString)) return false;
  if (symbols.empty()) {
    PyErr_SetString(PyExc_ValueError, "names: at least one atom name");
    return false;
  }
  // guarded wants a PyObject*, so Py_None serves as a mark of success. It is only compared with
  // NULL and never handed to Python, which is why it needs no reference of its own. parseSettings
  // and forEachRow use the same device.
  return guarded([&]() -> PyObject* {
           for (const std::string& symbol : symbols) kinds.push_back(atomKindOfSymbol(symbol.c_str()));
           return Py_None;
         }) != NULL;
}

// The converter that parsePeaks gives to parseSequence, for one item. It converts two numbers and
// judges neither; sign, order and window are left to measuredPattern, which sees the whole list.
inline bool toPeak(PyObject* item, Peak& peak) {
  return PyArg_ParseTuple(item, "dd:peak", &peak.mz, &peak.intensity) != 0;
}

inline bool parsePeaks(PyObject* what, std::vector<Peak>& peaks) {
  return ext::parseSequence(what, "peaks must be a sequence of (m/z, intensity) pairs", peaks, toPeak);
}

inline PyObject* peakList(const std::vector<Peak>& peaks) {
  // A new list of this size has empty slots, and releasing it half filled is allowed, so the error
  // path below needs only one Py_DECREF. The list must not reach other Python code before every
  // slot is set.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(peaks.size()));
  if (list == NULL) return NULL;
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    PyObject* pair = Py_BuildValue("(dd)", peaks[i].mz, peaks[i].intensity);
    if (pair == NULL) {
      Py_DECREF(list);
      return NULL;
    }
    // PyList_SET_ITEM takes over the reference to pair, so pair is not released here.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), pair);
  }
  return list;
}

// ---- settings, by their Python names --------------------------------------------

struct NumberSetting {
  const char* name;
  // A pointer to member lets one table serve both directions: setSetting writes through it and
  // scoreSettingsCall reads through it.
  double ScoreSettings::*field;
};

// An entry added here is both accepted as an override and reported by score_settings. Only direct
// double members of ScoreSettings fit: total_probability and pattern_floor live in the nested
// pattern member, which such a pointer cannot reach, so both functions handle them by hand, as
// they do the model and the candidate count.
inline const NumberSetting kNumberSettings[] = {
    {"mass_ppm", &ScoreSettings::massPpm},
    {"weak_peak", &ScoreSettings::weakPeak},
    {"relative_sigma", &ScoreSettings::relativeSigma},
    {"absolute_sigma", &ScoreSettings::absoluteSigma},
    {"log_sigma", &ScoreSettings::logSigma},
    {"missing_peak_penalty", &ScoreSettings::missingPeakPenalty},
    {"stray_peak_penalty", &ScoreSettings::strayPeakPenalty},
    {"noise_floor", &ScoreSettings::noiseFloor},
    {"match_sigmas", &ScoreSettings::matchSigmas},
    {"resolution", &ScoreSettings::resolution},
    {"prescore_margin", &ScoreSettings::prescoreMargin},
};

// Overwrites the whole of out, so it has to run before any override is applied. The names are
// compared exactly, case included.
inline bool instrumentSettings(const char* instrument, ScoreSettings& out) {
  if (std::strcmp(instrument, "orbitrap") == 0) {
    out = ScoreSettings::orbitrap();
  } else if (std::strcmp(instrument, "qtof") == 0) {
    out = ScoreSettings::qtof();
  } else {
    PyErr_Format(PyExc_ValueError, "instrument must be orbitrap or qtof, not '%s'", instrument);
    return false;
  }
  return true;
}

// Sets one field named by `key` from `value`; false with the error set.
inline bool setSetting(ScoreSettings& s, const char* key, PyObject* value) {
  // Handled before the numbers because its value is a string, which PyFloat_AsDouble below would
  // refuse with a TypeError.
  if (std::strcmp(key, "intensity_model") == 0) {
    const char* model = PyUnicode_AsUTF8(value);
    if (model == NULL) return false;
    if (std::strcmp(model, "normal") == 0) {
      s.intensityModel = IntensityModel::Normal;
    } else if (std::strcmp(model, "log-normal") == 0) {
      s.intensityModel = IntensityModel::LogNormal;
    } else {
      PyErr_Format(PyExc_ValueError, "intensity_model must be normal or log-normal, not %R", value);
      return false;
    }
    return true;
  }
  if (std::strcmp(key, "fine_structure_candidates") == 0) {
    // A count beyond any list is clipped (it keeps every candidate), as
    // limits beyond any buffer cut nothing.
    const Py_ssize_t n = PyNumber_AsSsize_t(value, NULL);
    // -1 is both the error mark and a possible value, so only a pending exception tells them
    // apart. A plain -1 goes on to the check below and gets the ValueError, and so does a huge
    // negative integer, which is clipped to the least Py_ssize_t.
    if (n == -1 && PyErr_Occurred()) return false;
    if (n < 0) {
      PyErr_SetString(PyExc_ValueError, "fine_structure_candidates must not be negative");
      return false;
    }
    s.fineStructureCandidates = static_cast<std::size_t>(n);
    return true;
  }
  // The conversion comes before the remaining keys are compared, so an unknown key with a value
  // that is no number raises the conversion's error, and one with a number reaches the message at
  // the end.
  double number = PyFloat_AsDouble(value);
  if (number == -1.0 && PyErr_Occurred()) {
    // An integer beyond every double is a bad value, not a failure.
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      // The OverflowError is cleared first because formatting %R runs the value's repr, which must
      // not start with an exception pending.
      PyErr_Clear();
      PyErr_Format(PyExc_ValueError, "%s is too large, %R", key, value);
    }
    return false;
  }
  if (std::strcmp(key, "total_probability") == 0) {
    s.pattern.totalProbability = number;
    return true;
  }
  if (std::strcmp(key, "pattern_floor") == 0) {
    s.pattern.relativeFloor = number;
    return true;
  }
  for (const NumberSetting& setting : kNumberSettings) {
    if (std::strcmp(key, setting.name) == 0) {
      s.*setting.field = number;
      return true;
    }
  }
  PyErr_Format(PyExc_ValueError, "unknown score setting %s", key);
  return false;
}

// The settings of `instrument` with the entries of `overrides` (a dict or
// None) set; false with the error set.
inline bool parseSettings(const char* instrument, PyObject* overrides, ScoreSettings& s) {
  // The defaults come first and the overrides replace single fields of them. With no overrides the
  // function returns before the range checks, which thus apply only when a dict was given.
  if (!instrumentSettings(instrument, s)) return false;
  if (overrides == NULL || overrides == Py_None) return true;
  if (!PyDict_Check(overrides)) {
    PyErr_SetString(PyExc_TypeError, "settings must be a dict or None");
    return false;
  }
  PyObject *key, *value;
  Py_ssize_t position = 0;
  // PyDict_Next lends key and value, so neither is released. Each key sets a field of its own, and
  // the checks wait until the loop is over, so the order of the entries does not change the
  // outcome.
  while (PyDict_Next(overrides, &position, &key, &value)) {
    const char* name = PyUnicode_AsUTF8(key);
    if (name == NULL || !setSetting(s, name, value)) return false;
  }
  return guarded([&]() -> PyObject* {
           checkSettings(s);
           // Written as a negated conjunction so that NaN is refused: each comparison with NaN is
           // false, which makes the condition true. The bounds differ between the two settings: 0
           // is refused for total_probability and accepted for pattern_floor, and 1 is accepted
           // for both.
           if (!(s.pattern.totalProbability > 0.0 && s.pattern.totalProbability <= 1.0))
             throw std::invalid_argument("total_probability must lie in (0, 1]");
           if (!(s.pattern.relativeFloor >= 0.0 && s.pattern.relativeFloor <= 1.0))
             throw std::invalid_argument("pattern_floor must lie in [0, 1]");
           return Py_None;
         }) != NULL;
}

// ---- candidate rows --------------------------------------------------------------

// The ions of the candidate rows, width `width` (the alphabet) each, widened
// to one count per kind: multiplier * row + delta, -1 in the first column of
// a row that is no ion (a count below 0 or beyond 32 bits), which the batch
// scores as -infinity.
struct IonRows {
  // All rows lie end to end, each as long as delta, so row r starts at r * delta.size(). rows is
  // counted apart because the row length is not stored here.
  std::vector<int32_t> counts;
  std::size_t rows = 0;
};

// With multiplier 2, row (6, 12) of width 2 and delta (0, 1, 1), the ion is (12, 25, 1): columns
// beyond width take their count from delta alone. delta must not be empty, since a refused row is
// marked in its first column; scoreRowsCall ensures this by parsing one delta per name.
inline void appendIon(IonRows& ions, const int32_t* row, std::size_t width, int32_t multiplier,
                      const std::vector<int32_t>& delta) {
  const std::size_t start = ions.counts.size();
  bool valid = true;
  for (std::size_t i = 0; i < delta.size(); ++i) {
    // The product is formed in 64 bits, where two 32-bit factors and the added delta always fit,
    // so the range test below sees the true count and not a wrapped one.
    const int64_t n = (i < width ? int64_t{multiplier} * row[i] : 0) + delta[i];
    valid = valid && n >= 0 && n <= std::numeric_limits<int32_t>::max();
    // After the first bad count the row is still filled up with zeros, which keeps the later rows
    // at their places. Row (1, 0) with delta (0, -1, 0) gives 1, then -1, which is invalid, so it
    // is stored as (1, 0, 0) and then marked as (-1, 0, 0).
    ions.counts.push_back(valid ? static_cast<int32_t>(n) : 0);
  }
  if (!valid) ions.counts[start] = -1;
  ++ions.rows;
}

// Calls visit(row) for each row of `width` counts of a 2-D int32 buffer
// (Rows, a NumPy array) or a sequence of rows; visit may throw what
// `guarded` turns into Python's errors. False with the error set.
template <class Visit>
inline bool forEachRow(PyObject* rows, std::size_t width, Visit&& visit) {
  // An object with a buffer is judged by that buffer alone: if the layout does not fit, the call
  // fails and does not fall back to reading it as a sequence. An int64 NumPy array is therefore
  // refused, not converted.
  if (PyObject_CheckBuffer(rows)) {
    Py_buffer view;
    if (PyObject_GetBuffer(rows, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_ND) < 0) return false;
    // The values are read in place as int32_t, so item size, format and column count must all
    // match. A big-endian format such as >i is refused, as its bytes would be misread on a
    // little-endian host.
    const bool shaped = view.ndim == 2 && view.itemsize == 4 && view.format != NULL &&
                        (std::strcmp(view.format, "i") == 0 || std::strcmp(view.format, "=i") == 0 ||
                         std::strcmp(view.format, "<i") == 0) &&
                        static_cast<std::size_t>(view.shape[1]) == width;
    if (!shaped) {
      PyBuffer_Release(&view);
      PyErr_Format(PyExc_ValueError, "rows: a C-ordered int32 buffer of %zu columns expected", width);
      return false;
    }
    const int32_t* data = static_cast<const int32_t*>(view.buf);
    // guarded keeps an exception thrown by visit from skipping PyBuffer_Release, which would leave
    // the exporter's buffer locked. The data pointer is valid only until that release.
    PyObject* ok = guarded([&]() -> PyObject* {
      // The buffer is C-contiguous, so rows follow each other without gaps: with 5 columns, row 2
      // starts at element 10. A buffer of no rows visits nothing and succeeds.
      for (Py_ssize_t r = 0; r < view.shape[0]; ++r) visit(data + r * view.shape[1]);
      return Py_None;
    });
    PyBuffer_Release(&view);
    return ok != NULL;
  }
  PyObject* sequence = PySequence_Fast(rows, "rows must be a sequence of count rows or an int32 buffer");
  if (sequence == NULL) return false;
  std::vector<int32_t> row;
  bool ok = true;
  for (Py_ssize_t r = 0; ok && r < PySequence_Fast_GET_SIZE(sequence); ++r) {
    // The same vector is used for each row, so visit must copy what it wants to keep, as appendIon
    // does. The first row that fails ends the loop with its error pending, and the sequence is
    // released either way.
    ok = ext::parseCounts(PySequence_Fast_GET_ITEM(sequence, r), "row", width, row) &&
         guarded([&]() -> PyObject* {
           visit(static_cast<const int32_t*>(row.data()));
           return Py_None;
         }) != NULL;
  }
  Py_DECREF(sequence);
  return ok;
}

// If a later row fails, the ions of the earlier ones stay in ions, so the caller has to drop it on
// false, as scoreRowsCall does by returning.
inline bool parseRows(PyObject* rows, std::size_t width, int32_t multiplier, const std::vector<int32_t>& delta,
                      IonRows& ions) {
  return forEachRow(rows, width, [&](const int32_t* row) { appendIon(ions, row, width, multiplier, delta); });
}

// ---- the module functions -----------------------------------------------------

inline PyObject* isotopePatternCall(PyObject* self, PyObject* args, PyObject* kwargs) {
  (void)self;
  static const char* keywords[] = {"names", "counts", "charge", "resolution", "total_probability", "floor", NULL};
  PyObject *names = NULL, *countsArg = NULL;
  int charge = 0;
  double resolution = 0.0;
  PatternOptions options;
  // Optional arguments that are not given leave their targets untouched, so options keeps the
  // defaults of PatternOptions for them.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOid|dd:isotope_pattern", const_cast<char**>(keywords), &names,
                                   &countsArg, &charge, &resolution, &options.totalProbability,
                                   &options.relativeFloor))
    return NULL;
  std::vector<AtomKind> kinds;
  if (!parseKinds(names, kinds)) return NULL;
  std::vector<int32_t> counts;
  if (!ext::parseCounts(countsArg, "counts", kinds.size(), counts)) return NULL;
  // The lambda refers to kinds and counts, C++ copies made while the lock was held, so the
  // computation reads no Python object after the lock is released.
  return withoutInterpreter(
      [&](SearchControl control) { return isotopePattern(kinds, counts.data(), charge, resolution, options, control); },
      [](const std::vector<Peak>& peaks) { return peakList(peaks); });
}

inline PyObject* scoreRowsCall(PyObject* self, PyObject* args, PyObject* kwargs) {
  (void)self;
  static const char* keywords[] = {"names",    "rows", "width",    "multiplier", "delta",    "charge",
                                   "peaks",    "query_mz", "window", "instrument", "settings", NULL};
  PyObject *names = NULL, *rows = NULL, *deltaArg = NULL, *peaksArg = NULL, *overrides = Py_None;
  Py_ssize_t width = 0;
  int multiplier = 1, charge = 0;
  double queryMz = 0.0, window = 0.0;
  const char* instrument = "orbitrap";
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOniOiOdd|sO:score_rows", const_cast<char**>(keywords), &names,
                                   &rows, &width, &multiplier, &deltaArg, &charge, &peaksArg, &queryMz, &window,
                                   &instrument, &overrides))
    return NULL;
  std::vector<AtomKind> kinds;
  if (!parseKinds(names, kinds)) return NULL;
  // Rows cover the first width names and delta covers all of them. A larger width would have row
  // columns without a kind, which appendIon would silently leave out. The sign is tested before
  // the cast to size_t, which would turn a negative width into a huge one.
  if (width < 1 || static_cast<std::size_t>(width) > kinds.size()) {
    PyErr_SetString(PyExc_ValueError, "width: between 1 and the number of names");
    return NULL;
  }
  std::vector<int32_t> delta;
  std::vector<Peak> peaks;
  ScoreSettings settings;
  IonRows ions;
  // The chain stops at the first failure, whose error stays pending. delta has to be parsed before
  // the rows, because appendIon takes the length of each ion from it.
  if (!ext::parseCounts(deltaArg, "delta", kinds.size(), delta) || !parsePeaks(peaksArg, peaks) ||
      !parseSettings(instrument, overrides, settings) ||
      !parseRows(rows, static_cast<std::size_t>(width), multiplier, delta, ions))
    return NULL;
  return withoutInterpreter(
      [&](SearchControl control) {
        // The peaks are checked inside the computation, so an invalid_argument thrown here goes
        // through withoutInterpreter and becomes a ValueError, like one from the scoring itself.
        const MeasuredPattern measured = measuredPattern(peaks.data(), peaks.size(), queryMz, window);
        const CandidateRows candidates{ions.counts.data(), ions.rows, kinds.size(), nullptr};
        return scoreCandidates(kinds, candidates, charge, measured, settings, control);
      },
      [](const BatchScores& scores) -> PyObject* {
        // Each list is built only if the one before it succeeded, so a NULL explained stands for a
        // failure at any of the three steps, and Py_XDECREF releases whichever lists exist.
        PyObject* full = ext::floatList(scores.score);
        PyObject* pre = full == NULL ? NULL : ext::floatList(scores.prescore);
        PyObject* explained = pre == NULL ? NULL : ext::floatList(scores.explained);
        if (explained == NULL) {
          Py_XDECREF(full);
          Py_XDECREF(pre);
          return NULL;
        }
        // The N format hands the three references over to the tuple, so none of them is released
        // here.
        return Py_BuildValue("(NNN)", full, pre, explained);
      });
}

// Validation without a score: what score_rows would refuse in its peaks
// (none, a sign, NaN, the order, the first outside its window) or in its
// settings, with the same messages.
inline PyObject* checkPeaksCall(PyObject* self, PyObject* args, PyObject* kwargs) {
  (void)self;
  static const char* keywords[] = {"peaks", "query_mz", "window", NULL};
  PyObject* peaksArg = NULL;
  double queryMz = 0.0, window = 0.0;
  std::vector<Peak> peaks;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Odd:check_peaks", const_cast<char**>(keywords), &peaksArg, &queryMz,
                                   &window) ||
      !parsePeaks(peaksArg, peaks))
    return NULL;
  return guarded([&]() -> PyObject* {
    // The pattern is built only for the exceptions it may throw and is then discarded. Calling the
    // same function with the same arguments as scoreRowsCall keeps the two in agreement about
    // which peaks are refused.
    measuredPattern(peaks.data(), peaks.size(), queryMz, window);
    Py_RETURN_NONE;
  });
}

inline PyObject* checkScoreSettingsCall(PyObject* self, PyObject* args, PyObject* kwargs) {
  (void)self;
  static const char* keywords[] = {"instrument", "settings", NULL};
  const char* instrument = NULL;
  PyObject* overrides = Py_None;
  // Filled only so that parseSettings can run its conversions and checks; the result is dropped.
  ScoreSettings settings;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|O:check_score_settings", const_cast<char**>(keywords), &instrument,
                                   &overrides) ||
      !parseSettings(instrument, overrides, settings))
    return NULL;
  Py_RETURN_NONE;
}

inline PyObject* scoreSettingsCall(PyObject* self, PyObject* args) {
  (void)self;
  const char* instrument = NULL;
  if (!PyArg_ParseTuple(args, "s:score_settings", &instrument)) return NULL;
  ScoreSettings s;
  if (!instrumentSettings(instrument, s)) return NULL;
  PyObject* out = PyDict_New();
  if (out == NULL) return NULL;
  bool ok = true;
  // put takes over the reference to value: the dict acquires its own, and the one passed in is
  // released whether or not the entry was stored. After a failure ok stays false and later calls
  // only release their value, so one test at the end covers all entries.
  auto put = [&](const char* name, PyObject* value) {
    ok = ok && value != NULL && PyDict_SetItemString(out, name, value) == 0;
    Py_XDECREF(value);
  };
  // The keys written here and below are the ones setSetting accepts, so the returned dict can be
  // changed and passed back as settings.
  for (const NumberSetting& setting : kNumberSettings) put(setting.name, PyFloat_FromDouble(s.*setting.field));
  put("intensity_model",
      PyUnicode_FromString(s.intensityModel == IntensityModel::Normal ? "normal" : "log-normal"));
  put("total_probability", PyFloat_FromDouble(s.pattern.totalProbability));
  put("pattern_floor", PyFloat_FromDouble(s.pattern.relativeFloor));
  put("fine_structure_candidates", PyLong_FromSize_t(s.fineStructureCandidates));
  if (!ok) {
    Py_DECREF(out);
    return NULL;
  }
  return out;
}

}  // namespace isotope_calls
}  // namespace sumforms

// Entries for a PyMethodDef table, ending in a comma, so the macro stands in the table without one
// after it. Functions that take keywords have three parameters, unlike PyCFunction, hence the
// casts; METH_KEYWORDS makes the interpreter call them with all three, so flag and signature must
// change together. score_settings takes positional arguments only and needs no cast.
#define SUMFORM_ISOTOPE_METHODS                                                                                    \
  {"isotope_pattern",                                                                                              \
   reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&sumforms::isotope_calls::isotopePatternCall)), \
   METH_VARARGS | METH_KEYWORDS,                                                                                   \
   "isotope_pattern(names, counts, charge, resolution, total_probability=0.999, floor=0.001)\n\n"                  \
   "The peaks (m/z, intensity; highest 1, m/z ascending) of the ion with one count per\n"                         \
   "atom name, as an instrument of the resolving power shows them."},                                             \
      {"score_rows",                                                                                               \
       reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&sumforms::isotope_calls::scoreRowsCall)),  \
       METH_VARARGS | METH_KEYWORDS,                                                                               \
       "score_rows(names, rows, width, multiplier, delta, charge, peaks, query_mz, window,\n"                      \
       "           instrument='orbitrap', settings=None) -> (scores, prescores, explained)\n\n"                    \
       "Isotope scores of the ions multiplier * row + delta (rows of `width` counts, the\n"                       \
       "first names; delta one count per name) against measured peaks: the full score for\n"                      \
       "the pre-score's shortlist, -inf for the others, every pre-score, and the share of\n"                       \
       "the measured intensity each shortlisted pattern explains (NaN for the others)."},                          \
      {"check_peaks",                                                                                              \
       reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&sumforms::isotope_calls::checkPeaksCall)), \
       METH_VARARGS | METH_KEYWORDS,                                                                               \
       "check_peaks(peaks, query_mz, window) -> None\n\n"                                                           \
       "Raises ValueError (naming the peak) for the peaks score_rows would refuse: none, a\n"                      \
       "value not positive and finite, m/z not ascending, the first beyond window of query_mz."},                  \
      {"check_score_settings",                                                                                     \
       reinterpret_cast<PyCFunction>(                                                                              \
           reinterpret_cast<void (*)(void)>(&sumforms::isotope_calls::checkScoreSettingsCall)),                    \
       METH_VARARGS | METH_KEYWORDS,                                                                               \
       "check_score_settings(instrument, settings=None) -> None\n\n"                                                \
       "Raises ValueError (naming the setting) for settings score_rows would refuse."},                            \
      {"score_settings", &sumforms::isotope_calls::scoreSettingsCall, METH_VARARGS,                               \
       "score_settings(instrument) -> dict: the default score settings of orbitrap or qtof."},
