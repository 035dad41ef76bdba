// The MS/MS function of sumform._core: candidate precursor ions scored
// against one fragment spectrum. Conversion only: sumform.msms checks what a
// user typed and names the settings, the core computes. The scoring runs
// without the interpreter lock, so that threads score spectra side by side.
#pragma once

#include "pyglue/py_compat.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/alphabet.hpp"
#include "core/isotope_table.hpp"
#include "core/msms_score.hpp"
#include "core/spectrum_preprocessing.hpp"
#include "sumform/_ext/conversions.hpp"
#include "sumform/_ext/sequences.hpp"
#include "sumform/_ext/without_lock.hpp"

namespace sumforms {
namespace msms_calls {

// A number of the settings mapping; false with the error set.
inline bool setting(PyObject* settings, const char* name, double& out) {
  // PyDict_GetItemString returns a borrowed reference, so there is nothing to release here. It
  // sets no error for an absent key, which is why the ValueError is raised by hand.
  PyObject* value = PyDict_GetItemString(settings, name);
  if (value == NULL) {
    PyErr_Format(PyExc_ValueError, "msms settings: %s missing", name);
    return false;
  }
  // -1.0 is both a legal setting and PyFloat_AsDouble's error value, so only a pending exception
  // tells the two apart.
  out = PyFloat_AsDouble(value);
  return !(out == -1.0 && PyErr_Occurred());
}

// Filled by parseSettings and then only read: preprocessing takes the last two members and the
// mass window, the scorer takes msms.
struct Parsed {
  MsmsSettings msms;
  PreprocessingSettings preprocessing;
  IsotopePeakSpacings spacings;
};

// Every name in the table is required, and unknown keys in the dict are ignored. On false a Python
// error is set and p may be half filled, so the caller must drop it.
inline bool parseSettings(PyObject* settings, int charge, Parsed& p) {
  if (!PyDict_Check(settings)) {
    PyErr_SetString(PyExc_TypeError, "msms settings must be a dict");
    return false;
  }
  MsmsSettings& m = p.msms;
  FragmentScoreSettings& s = m.scores;
  // Settings whose target is a flag or an integer are read into these doubles first and converted
  // after the loop. The initial values never take effect, because a missing name ends the call.
  double radicals = 1.0, knownHetero = 1.0, combinedLosses = 1.0, fragmentIsotopes = 1.0, exact = 0.0, maxPeaks = 0.0,
         recalibrationPeaks = 0.0, centroidProfile = 1.0;
  // Each row pairs a dict key with the address its number goes to, either straight into p or into
  // one of the locals above. A new setting needs a row here, and a conversion below if its target
  // is not a double.
  const struct {
    const char* name;
    double* into;
  } fields[] = {
      {"ppm", &m.window.ppm}, {"tolerance", &m.window.absolute}, {"radicals", &radicals},
      {"minimum_dbe", &m.ion.minimumDbe}, {"sigma_ppm", &s.sigmaPpm}, {"sigma_tolerance", &s.sigmaAbsolute},
      {"noise_floor", &s.noiseFloor}, {"noise_beta", &s.noiseBeta}, {"noise_shape", &s.noiseShape}, {"loss_mu", &s.lossMu},
      {"loss_sigma2", &s.lossSigma2}, {"loss_offset", &s.lossOffset},
      {"common_loss_normalization", &s.commonLossNormalization}, {"implausible_loss", &s.implausibleLoss},
      {"radical_loss", &s.radicalLoss}, {"common_radical_loss", &s.commonRadicalLoss},
      {"carbon_or_nitrogen_loss", &s.pureCarbonOrNitrogenLoss}, {"radical_fragment", &s.radicalFragment}, {"hetero_loss", &s.heteroLoss},
      {"known_hetero_losses", &knownHetero}, {"combined_losses", &combinedLosses},
      {"fragment_isotopes", &fragmentIsotopes}, {"pair_consistency", &m.pairConsistency},
      {"chance_weight", &s.chanceWeight}, {"chance_window", &s.chanceWindow},
      {"head_group", &s.headGroup}, {"recalibration_span", &m.recalibrationSpan},
      {"recalibration_peaks", &recalibrationPeaks},
      {"tree_size", &s.treeSize}, {"exact_peaks", &exact}, {"genform_full_ppm", &m.genformFullPpm},
      {"genform_zero_ppm", &m.genformZeroPpm}, {"floor_value", &m.floorValue},
      {"precursor_margin", &p.preprocessing.precursorMargin}, {"resolution", &p.preprocessing.resolution},
      {"max_peaks", &maxPeaks}, {"deviation_prior_peaks", &s.deviationPriorPeaks},
      {"centroid_profile", &centroidProfile},
  };
  for (const auto& field : fields)
    if (!setting(settings, field.name, *field.into)) return false;
  // Flags arrive as numbers: 0.0 is off and anything else, 0.5 included, is on.
  m.ion.radicals = radicals != 0.0;
  s.knownHeteroLosses = knownHetero != 0.0;
  s.combinedLosses = combinedLosses != 0.0;
  // C++ exceptions must not unwind into the interpreter's C code, so these two are turned into
  // Python errors here.
  try {
    p.spacings = isotopePeakSpacings(findIsotope);
    // With the setting at zero, fragmentIsotopes keeps the value it was constructed with.
    if (fragmentIsotopes != 0.0) m.fragmentIsotopes = fragmentHalogenSteps(findIsotope);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  } catch (const std::invalid_argument& e) {  // an isotope table without 1H, 12C, ...: a broken build
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return false;
  }
  m.ion.charge = charge;
  m.ion.electronMass = kElectronMassCodata;
  // The cast drops the fraction, so 3.9 becomes 3.
  m.exactColours = static_cast<int>(exact);
  m.recalibrationPeaks = static_cast<int>(recalibrationPeaks);
  // One noise_floor setting serves both preprocessing and scoring. The copy has to come after the
  // loop that fills s.
  p.preprocessing.noiseFloor = s.noiseFloor;
  p.preprocessing.maxPeaks = static_cast<std::size_t>(maxPeaks);
  p.preprocessing.centroidProfile = centroidProfile != 0.0;
  return true;
}

// Rows of `width` counts each, flattened; no count may be negative.
inline bool parsePrecursors(PyObject* precursors, std::size_t width, std::vector<int32_t>& out) {
  // Rows are parsed into separate vectors first, then checked and appended one by one. With width
  // 3, the rows (6, 12, 6) and (2, 6, 1) become 6 12 6 2 6 1, so row r starts at r * width, which
  // core_msms_score relies on.
  std::vector<std::vector<int32_t>> rows;
  const auto row = [width](PyObject* item, std::vector<int32_t>& counts) {
    return ext::parseCounts(item, "a precursor", width, counts);
  };
  if (!ext::parseSequence(precursors, "precursors must be a sequence of count rows", rows, row)) return false;
  try {
    for (const std::vector<int32_t>& counts : rows) {
      for (const int32_t n : counts) {
        if (n < 0) {
          PyErr_SetString(PyExc_ValueError, "a precursor count is negative");
          return false;
        }
      }
      out.insert(out.end(), counts.begin(), counts.end());
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  return true;
}

// (m/z, intensity) pairs from a buffer of doubles, flattened.
inline bool parsePeaks(PyObject* peaks, std::vector<SpectrumPeak>& out) {
  Py_buffer view;
  // PyBUF_FORMAT makes the exporter fill in view.format, and C-contiguity allows the plain
  // indexing below. Once this succeeds the view must be released, so later failures clear ok
  // instead of returning.
  if (PyObject_GetBuffer(peaks, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) return false;
  // The order matters: the itemsize test guards both divisions and the NULL test guards strcmp.
  // Only the native format "d" passes. 48 bytes are 6 doubles, thus 3 peaks; 40 bytes are 5
  // doubles and are refused; an empty buffer gives no peaks.
  bool ok = view.itemsize == static_cast<Py_ssize_t>(sizeof(double)) && view.format != NULL &&
            std::strcmp(view.format, "d") == 0 && (view.len / view.itemsize) % 2 == 0;
  if (!ok) {
    PyErr_SetString(PyExc_ValueError, "peaks must be a buffer of doubles, m/z and intensity in turn");
  } else {
    const auto* values = static_cast<const double*>(view.buf);
    const std::size_t count = static_cast<std::size_t>(view.len / view.itemsize) / 2;
    try {
      out.resize(count);
      for (std::size_t i = 0; i < count; ++i) out[i] = {values[2 * i], values[2 * i + 1]};
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      ok = false;
    }
  }
  PyBuffer_Release(&view);
  return ok;
}

// The match is exact and case-sensitive. For an unknown name out stays unset.
inline bool parseScorer(const char* name, MsmsScorer& out) {
  const std::string text(name);
  if (text == "tree") out = MsmsScorer::Tree;
  else if (text == "explained") out = MsmsScorer::Explained;
  else if (text == "genform") out = MsmsScorer::GenForm;
  else {
    PyErr_Format(PyExc_ValueError, "unknown msms scorer %s", name);
    return false;
  }
  return true;
}

// Returns a new reference, or NULL with the error set.
inline PyObject* fragmentTuple(const ExplainedPeak& f) {
  PyObject* counts = PyTuple_New(static_cast<Py_ssize_t>(f.counts.size()));
  if (counts == NULL) return NULL;
  for (std::size_t i = 0; i < f.counts.size(); ++i) {
    PyObject* n = PyLong_FromLong(f.counts[i]);
    if (n == NULL) {
      // Slots not yet filled are NULL, which tuple deallocation accepts, so a partly built tuple
      // can simply be released.
      Py_DECREF(counts);
      return NULL;
    }
    PyTuple_SET_ITEM(counts, static_cast<Py_ssize_t>(i), n);
  }
  // "N" hands the reference to counts over to the new tuple, so it is not released here.
  return Py_BuildValue("(iNdi)", f.peak, counts, f.theoreticalMz, f.parent);
}

inline PyObject* resultTuple(const MsmsResult& r) {
  PyObject* fragments = PyTuple_New(static_cast<Py_ssize_t>(r.fragments.size()));
  if (fragments == NULL) return NULL;
  for (std::size_t i = 0; i < r.fragments.size(); ++i) {
    PyObject* f = fragmentTuple(r.fragments[i]);
    if (f == NULL) {
      Py_DECREF(fragments);
      return NULL;
    }
    PyTuple_SET_ITEM(fragments, static_cast<Py_ssize_t>(i), f);
  }
  return Py_BuildValue("(ddN)", r.score, r.explainedIntensity, fragments);
}

// Needs the interpreter lock, since it creates Python objects. A single ok flag carries any
// failure to one cleanup block.
inline PyObject* outcome(const std::vector<SpectrumPeak>& peaks, const std::vector<MsmsResult>& results) {
  PyObject* kept = PyTuple_New(static_cast<Py_ssize_t>(peaks.size()));
  PyObject* list = kept == NULL ? NULL : PyList_New(static_cast<Py_ssize_t>(results.size()));
  bool ok = list != NULL;
  for (std::size_t i = 0; ok && i < peaks.size(); ++i) {
    PyObject* pair = Py_BuildValue("(dd)", peaks[i].mz, peaks[i].intensity);
    ok = pair != NULL;
    if (ok) PyTuple_SET_ITEM(kept, static_cast<Py_ssize_t>(i), pair);
  }
  for (std::size_t i = 0; ok && i < results.size(); ++i) {
    PyObject* r = resultTuple(results[i]);
    ok = r != NULL;
    if (ok) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), r);
  }
  if (!ok) {
    // Either pointer may be NULL, depending on which allocation failed, hence the X variants.
    Py_XDECREF(kept);
    Py_XDECREF(list);
    return NULL;
  }
  return Py_BuildValue("(NN)", kept, list);
}

}  // namespace msms_calls
}  // namespace sumforms

inline PyObject* core_msms_score(PyObject*, PyObject* args) {
  using namespace sumforms;
  using namespace sumforms::msms_calls;
  PyObject *symbols, *masses, *valences, *precursors, *peaks, *settings;
  int charge;
  double precursorMz;
  const char* scorerName;
  if (!PyArg_ParseTuple(args, "OOOOiOdsO:msms_score", &symbols, &masses, &valences, &precursors, &charge, &peaks,
                        &precursorMz, &scorerName, &settings))
    return NULL;
  Alphabet alphabet;
  Parsed parsed;
  MsmsScorer scorer;
  std::vector<int32_t> rows;
  std::vector<SpectrumPeak> raw;
  // The alphabet must come first, because its size is the row width parsePrecursors checks
  // against. The first helper to fail leaves its error set and stops the rest.
  if (!ext::parseAlphabet(symbols, masses, valences, alphabet) || !parseSettings(settings, charge, parsed) ||
      !parseScorer(scorerName, scorer) || !parsePrecursors(precursors, alphabet.size(), rows) || !parsePeaks(peaks, raw))
    return NULL;
  std::vector<SpectrumPeak> kept;
  std::vector<MsmsResult> results;
  // Everything inside works on C++ data only: without the lock no Python object may be touched.
  // Inputs are therefore converted before, and the result tuples are built after.
  const bool scored = ext::runWithoutLock([&] {
    // raw is moved from here and must not be read again. The scorer is built once and reused for
    // all precursors.
    const MsmsSpectrumScorer spectrum(
        alphabet, fragmentPeaks(std::move(raw), precursorMz, parsed.preprocessing, parsed.msms.window, parsed.spacings),
        parsed.msms);
    // Copied out because the scorer ends with the lambda, while outcome needs the peaks
    // afterwards.
    kept = spectrum.peaks();
    const std::size_t width = alphabet.size();
    // An empty alphabet would divide by zero, so it yields no results. Otherwise 12 counts at
    // width 4 make 3 rows, the last starting at index 8.
    const std::size_t count = width == 0 ? 0 : rows.size() / width;
    results.reserve(count);
    for (std::size_t r = 0; r < count; ++r) results.push_back(spectrum.score(rows.data() + r * width, scorer));
  });
  if (!scored) return NULL;
  return outcome(kept, results);
}

// Expands to one method table entry with its trailing comma, ready to stand in a PyMethodDef
// array. METH_VARARGS matches the (self, args) signature of core_msms_score.
#define SUMFORM_MSMS_METHODS                                                                                   \
  {"msms_score", &core_msms_score, METH_VARARGS,                                                               \
   "msms_score(symbols, masses, valences, precursors, charge, peaks, precursor_mz, scorer, settings)\n\n"      \
   "Each precursor ion (counts in alphabet order) scored against one MS/MS spectrum: peaks a buffer\n"       \
   "of doubles (m/z, intensity in turn), preprocessed first; scorer 'tree', 'explained' or 'genform';\n"   \
   "settings a dict of numbers by name (sumform.msms). Returns (kept peaks, [(score, explained\n"          \
   "intensity, ((peak index, counts, theoretical m/z, parent index or -1), ...)), ...]); kept peaks\n"   \
   "are the ones a tree explains, without the fragments' isotope peaks."},
