// sumform's Candidate at C level: one small object per row of a search, its
// fields made from the row when first read; and CandidateList, a search's
// candidates in order, each object made when first read. A search's candidates share one
// CandidateBlock (the rows, their masses and m/z, the ion and Hill order),
// so that making 10^5 of them costs about one allocation each; a field read
// is computed with the code the CSV lines share (Alphabet::mass and dbe,
// candidate_values.hpp's m/z, ppm and Hill formula) and kept, so that it is
// the same object on every read.
//
// The type is immutable, compares and hashes as the frozen record it
// replaces (all fifteen fields; the hash leaves out counts, a dict) and
// pickles through its constructor, Candidate(formula, counts, mass, mz,
// adduct, error, ppm, dbe, isotope_score=None, score=None, explained=None,
// poor_fit=None, msms_score=None, explained_intensity=None, fragments=None),
// which also makes candidates from plain values. isotope_score, explained and
// poor_fit are None unless the search scored its rows against measured peaks,
// the last three unless it scored them against an MS/MS spectrum, and score
// unless it did either.
// Every call here runs with the interpreter lock held.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/alphabet.hpp"
#include "core/composition_query.hpp"
#include "core/candidate_rows.hpp"
#include "core/candidate_values.hpp"
#include "core/large_block.hpp"

namespace sumforms {
namespace python {

// Everything a candidate needs besides its row.
struct CandidateSource {
  PyTypeObject* type = nullptr;  // borrowed: Candidate or a subclass
  PyObject* names = nullptr;     // owned by a block: a tuple of str, alphabet order
  PyObject* adduct = nullptr;    // owned by a block: the ion's name
  PyObject* fragments = nullptr;  // owned by a block: a list, per row a tuple of fragments or None; or none
  double measured = 0.0;
  IonTerms ion;
  bool neutral = true;  // mz and adduct are None
  std::vector<int> withCarbon, withoutCarbon, carbon;  // Hill order of the columns; the carbon columns
  bool sortByError = false;
  bool sortByScore = false;  // by score, then pre-score (RowScores::prescore), highest first, then absolute error
  long long limit = -1;  // keep the first `limit` after sorting; -1: all
};

enum CandidateField {
  kFormula, kCounts, kMass, kMz, kAdduct, kError, kPpm, kDbe, kIsotopeScore, kScore, kExplained, kPoorFit,
  kMsmsScore, kExplainedIntensity, kFragments, kFieldCount
};
constexpr const char* kFieldNames[kFieldCount] = {
    "formula",  "counts",       "mass",          "mz",         "adduct",
    "error",    "ppm",          "dbe",           "isotope_score", "score",
    "explained", "poor_fit",    "msms_score",    "explained_intensity", "fragments"};
constexpr int kRequiredFields = kIsotopeScore;  // the scores may be left out

// The scores of a search's rows, by row; empty when it scored none.
struct RowScores {
  std::vector<double> isotope, combined;
  std::vector<double> explained;  // share of the measured intensity; NaN: not fitted (None)
  std::vector<int32_t> poorFit;   // 1 poor, 0 not, -1 not fitted (None)
  std::vector<double> prescore;  // only to order by score
  // Against an MS/MS spectrum; empty when it scored none. -inf: left out
  // of the spectrum's shortlist, its explained intensity NaN (None).
  std::vector<double> msms, explainedIntensity;
};

// The rows of one search and what their fields are made from. Counted by
// the candidates that point at it.
struct CandidateBlock {
  CandidateBlock(const Alphabet& a, CandidateSource s, RowBuffer r, RowScores sc)
      : alphabet(a), source(std::move(s)), rows(std::move(r)), scores(std::move(sc)) {}

  void retain() { ++references; }
  void release() {
    if (--references > 0) return;
    Py_XDECREF(source.names);
    Py_XDECREF(source.adduct);
    Py_XDECREF(source.fragments);
    delete this;
  }

  Alphabet alphabet;
  CandidateSource source;
  RowBuffer rows;
  RowScores scores;
  // By row; allocated unfilled (measureRows writes every one).
  std::vector<double, LargeBlockAllocator<double>> mass, mz;
  std::vector<std::size_t> order;  // the rows of the candidates, in their order
  Py_ssize_t references = 1;
};

struct CandidateObject {
  PyObject_HEAD
  CandidateBlock* block;  // NULL for a candidate made from values
  std::size_t row;
  PyObject* fields[kFieldCount];  // NULL until first read
};

namespace candidate_detail {

inline CandidateObject* self(PyObject* object) { return reinterpret_cast<CandidateObject*>(object); }

// The Hill string (candidate_values.hpp).
inline PyObject* formulaOf(const CandidateBlock& b, const int32_t* counts) {
  std::string text;
  try {
    appendHillFormula(text, b.alphabet, b.source.withCarbon, b.source.withoutCarbon, b.source.carbon, counts);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// {name: count} of the nonzero counts, in alphabet order.
inline PyObject* countsOf(const CandidateBlock& b, const int32_t* counts) {
  PyObject* dict = PyDict_New();
  if (dict == NULL) return NULL;
  for (std::size_t i = 0; i < b.alphabet.size(); ++i) {
    if (counts[i] == 0) continue;
    PyObject* value = PyLong_FromLong(counts[i]);
    const int status =
        value == NULL ? -1 : PyDict_SetItem(dict, PyTuple_GET_ITEM(b.source.names, static_cast<Py_ssize_t>(i)), value);
    Py_XDECREF(value);
    if (status < 0) {
      Py_DECREF(dict);
      return NULL;
    }
  }
  return dict;
}

inline PyObject* noneOr(bool none, PyObject* value) {
  PyObject* result = none ? Py_None : value;
  Py_INCREF(result);
  return result;
}

inline PyObject* scoreOf(const std::vector<double>& scores, std::size_t row) {
  return scores.empty() ? noneOr(true, NULL) : PyFloat_FromDouble(scores[row]);
}

inline PyObject* explainedOf(const std::vector<double>& explained, std::size_t row) {
  return explained.empty() || std::isnan(explained[row]) ? noneOr(true, NULL) : PyFloat_FromDouble(explained[row]);
}

// A row's fragments: a new reference to its item of the block's list, or None.
inline PyObject* fragmentsOf(PyObject* fragments, std::size_t row) {
  return noneOr(fragments == NULL, fragments == NULL ? NULL : PyList_GET_ITEM(fragments, static_cast<Py_ssize_t>(row)));
}

inline PyObject* poorFitOf(const std::vector<int32_t>& poor, std::size_t row) {
  return poor.empty() || poor[row] < 0 ? noneOr(true, NULL) : PyBool_FromLong(poor[row]);
}

// A new reference to the value of `field` of a row of its block.
inline PyObject* compute(const CandidateObject* c, int field) {
  const CandidateBlock& b = *c->block;
  const int32_t* counts = b.rows.row(c->row);
  const double mz = b.mz[c->row];
  const double error = b.source.measured - mz;
  switch (field) {
    case kFormula: return formulaOf(b, counts);
    case kCounts: return countsOf(b, counts);
    case kMass: return PyFloat_FromDouble(b.mass[c->row]);
    case kMz: return b.source.neutral ? noneOr(true, NULL) : PyFloat_FromDouble(mz);
    case kAdduct: return noneOr(b.source.neutral, b.source.adduct);
    case kError: return PyFloat_FromDouble(error);
    case kPpm: return PyFloat_FromDouble(ppmOf(error, mz));
    case kDbe: return PyFloat_FromDouble(dbeOf(b.alphabet.dbeNumerator(counts)));
    case kIsotopeScore: return scoreOf(b.scores.isotope, c->row);
    case kScore: return scoreOf(b.scores.combined, c->row);
    case kExplained: return explainedOf(b.scores.explained, c->row);
    case kPoorFit: return poorFitOf(b.scores.poorFit, c->row);
    case kMsmsScore: return scoreOf(b.scores.msms, c->row);
    case kExplainedIntensity: return explainedOf(b.scores.explainedIntensity, c->row);
    default: return fragmentsOf(b.source.fragments, c->row);
  }
}

// A borrowed reference to the field's value, made on first read.
inline PyObject* field(PyObject* object, int field) {
  CandidateObject* c = self(object);
  if (c->fields[field] == NULL) {
    c->fields[field] = compute(c, field);
    if (field == kCounts && !PyObject_GC_IsTracked(object)) PyObject_GC_Track(object);
  }
  return c->fields[field];
}

inline PyObject* getField(PyObject* object, void* closure) {
  PyObject* value = field(object, static_cast<int>(reinterpret_cast<intptr_t>(closure)));
  Py_XINCREF(value);
  return value;
}

// The fields as a tuple, with or without counts (which the hash leaves out).
inline PyObject* fieldTuple(PyObject* object, bool withCounts) {
  PyObject* tuple = PyTuple_New(withCounts ? kFieldCount : kFieldCount - 1);
  if (tuple == NULL) return NULL;
  Py_ssize_t at = 0;
  for (int i = 0; i < kFieldCount; ++i) {
    if (i == kCounts && !withCounts) continue;
    PyObject* value = field(object, i);
    if (value == NULL) {
      Py_DECREF(tuple);
      return NULL;
    }
    Py_INCREF(value);
    PyTuple_SET_ITEM(tuple, at++, value);
  }
  return tuple;
}

inline PyObject* candidateNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[kFieldCount + 1] = {
      kFieldNames[0],  kFieldNames[1],  kFieldNames[2],  kFieldNames[3],  kFieldNames[4],  kFieldNames[5],
      kFieldNames[6],  kFieldNames[7],  kFieldNames[8],  kFieldNames[9],  kFieldNames[10], kFieldNames[11],
      kFieldNames[12], kFieldNames[13], kFieldNames[14], NULL};
  static_assert(kFieldCount == 15 && kRequiredFields == 8, "the format below has a letter per field");
  PyObject* values[kFieldCount] = {};
  for (int i = kRequiredFields; i < kFieldCount; ++i) values[i] = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOOOO|OOOOOOO:Candidate", const_cast<char**>(keywords),
                                   &values[0], &values[1], &values[2], &values[3], &values[4], &values[5], &values[6],
                                   &values[7], &values[8], &values[9], &values[10], &values[11], &values[12],
                                   &values[13], &values[14]))
    return NULL;
  PyObject* object = type->tp_alloc(type, 0);
  if (object == NULL) return NULL;
  for (int i = 0; i < kFieldCount; ++i) {
    Py_INCREF(values[i]);
    self(object)->fields[i] = values[i];
  }
  return object;
}

inline int candidateClear(PyObject* object) {
  for (PyObject*& value : self(object)->fields) Py_CLEAR(value);
  return 0;
}

inline int candidateTraverse(PyObject* object, visitproc visit, void* arg) {
  for (PyObject* value : self(object)->fields) Py_VISIT(value);
  Py_VISIT(Py_TYPE(object));  // instances of a heap type hold their type
  return 0;
}

inline void candidateDealloc(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  if (PyObject_GC_IsTracked(object)) PyObject_GC_UnTrack(object);
  candidateClear(object);
  if (self(object)->block != NULL) self(object)->block->release();
  type->tp_free(object);
  Py_DECREF(type);
}

inline PyObject* candidateCompare(PyObject* a, PyObject* b, int op) {
  if ((op != Py_EQ && op != Py_NE) || Py_TYPE(a) != Py_TYPE(b)) Py_RETURN_NOTIMPLEMENTED;
  PyObject* left = fieldTuple(a, true);
  PyObject* right = left == NULL ? NULL : fieldTuple(b, true);
  PyObject* result = right == NULL ? NULL : PyObject_RichCompare(left, right, op);
  Py_XDECREF(left);
  Py_XDECREF(right);
  return result;
}

inline Py_hash_t candidateHash(PyObject* object) {
  PyObject* tuple = fieldTuple(object, false);
  if (tuple == NULL) return -1;
  const Py_hash_t hash = PyObject_Hash(tuple);
  Py_DECREF(tuple);
  return hash;
}

inline PyObject* candidateReduce(PyObject* object, PyObject* unused) {
  (void)unused;
  PyObject* fields = fieldTuple(object, true);
  if (fields == NULL) return NULL;
  return Py_BuildValue("(ON)", reinterpret_cast<PyObject*>(Py_TYPE(object)), fields);
}

inline PyMethodDef* candidateMethods() {
  static PyMethodDef methods[] = {
      {"__reduce__", candidateReduce, METH_NOARGS, "Pickles through the constructor."},
      {NULL, NULL, 0, NULL},
  };
  return methods;
}

inline PyGetSetDef* candidateFields() {
  static PyGetSetDef fields[kFieldCount + 1] = {};
  for (int i = 0; i < kFieldCount; ++i)
    fields[i] = {const_cast<char*>(kFieldNames[i]), getField, NULL, NULL,
                 reinterpret_cast<void*>(static_cast<intptr_t>(i))};
  return fields;
}

}  // namespace candidate_detail

// The Candidate base type; a new reference, or NULL with the error set.
inline PyObject* makeCandidateType() {
  using namespace candidate_detail;
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(&candidateNew)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&candidateDealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(&candidateTraverse)},
      {Py_tp_clear, reinterpret_cast<void*>(&candidateClear)},
      {Py_tp_richcompare, reinterpret_cast<void*>(&candidateCompare)},
      {Py_tp_hash, reinterpret_cast<void*>(&candidateHash)},
      {Py_tp_methods, candidateMethods()},
      {Py_tp_getset, candidateFields()},
      {Py_tp_doc, const_cast<char*>("Candidate(formula, counts, mass, mz, adduct, error, ppm, dbe, isotope_score=None,"
                                    " score=None, explained=None, poor_fit=None, msms_score=None,"
                                    " explained_intensity=None, fragments=None): one formula.")},
      {0, NULL},
  };
  static PyType_Spec definition = {"sumform._core.Candidate", sizeof(CandidateObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
  return PyType_FromSpec(&definition);
}

// Masses and m/z of every row, and the rows kept, in their final order: by
// absolute error, stable (as Python's sort), then cut at the limit. No
// interpreter call: a worker runs it without the lock. Throws std::bad_alloc.
inline void measureRows(CandidateBlock& b) {
  const std::size_t n = b.rows.rows();
  b.mass.resize(n);
  b.mz.resize(n);
  b.order.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    b.mass[i] = b.alphabet.mass(b.rows.row(i));
    b.mz[i] = b.source.ion.mz(b.mass[i]);
    b.order[i] = i;
  }
  if (b.source.sortByScore) {
    // The keys negated and compared as the tuples (-score, -pre-score,
    // |error|) compare, stable: the order a stable sort on those tuples gives.
    const RowScores& s = b.scores;
    std::stable_sort(b.order.begin(), b.order.end(), [&](std::size_t i, std::size_t j) {
      if (-s.combined[i] != -s.combined[j]) return -s.combined[i] < -s.combined[j];
      if (-s.prescore[i] != -s.prescore[j]) return -s.prescore[i] < -s.prescore[j];
      return std::fabs(b.source.measured - b.mz[i]) < std::fabs(b.source.measured - b.mz[j]);
    });
  } else if (b.source.sortByError) {
    // A batch's workers order value after value: the keys and records of a
    // value that fits the caches are the thread's, kept from one to the
    // next, rather than fresh pages each time.
    thread_local ErrorOrderBuffers buffers;
    orderByAbsoluteError(n, [&b](std::size_t i) { return b.source.measured - b.mz[i]; }, b.order,
                         n <= kGatheredRows ? &buffers : nullptr);
  }
  if (b.source.limit >= 0 && static_cast<std::size_t>(b.source.limit) < n)
    b.order.resize(static_cast<std::size_t>(b.source.limit));
}

// A block of rows measured and ordered, its interpreter references not yet
// taken (source.type, names, adduct and fragments are set by candidateListOf). No
// interpreter call. Throws std::bad_alloc.
inline std::unique_ptr<CandidateBlock> measuredBlock(const Alphabet& alphabet, CandidateSource source, RowBuffer rows,
                                                     RowScores scores = RowScores()) {
  source.type = nullptr;
  source.names = source.adduct = source.fragments = nullptr;
  std::unique_ptr<CandidateBlock> block(
      new CandidateBlock(alphabet, std::move(source), std::move(rows), std::move(scores)));
  measureRows(*block);
  return block;
}

// The block's rows, held by one more reference of the block (released with
// the last copy, with the lock held), for an object besides the candidates
// that reads them. With the lock. Throws std::bad_alloc, the reference then
// released.
inline std::shared_ptr<const RowBuffer> heldRows(CandidateBlock* block) {
  block->retain();
  std::shared_ptr<CandidateBlock> held(block, [](CandidateBlock* b) { b->release(); });
  return std::shared_ptr<const RowBuffer>(held, &held->rows);
}

// The candidate of row `row` of the block, a new object of its type (a new
// reference, or NULL with the error set).
inline PyObject* newCandidate(CandidateBlock* block, std::size_t row) {
  PyTypeObject* type = block->source.type;
  PyObject* object = type->tp_alloc(type, 0);
  if (object == NULL) return NULL;
  // Not tracked by the collector until a field that could hold a cycle
  // (counts, a dict) exists: the collector then skips the fresh rows.
  PyObject_GC_UnTrack(object);
  block->retain();
  candidate_detail::self(object)->block = block;
  candidate_detail::self(object)->row = row;
  return object;
}

// sumform._core.CandidateList: a value's candidates in order, read-only,
// each object made when first read (and then the same object on every
// read), so that a search's result costs one object until it is read and a
// batch's workers make their results without the interpreter lock. It
// compares equal to a list of equal candidates and pickles as a list.
struct CandidateListObject {
  PyObject_HEAD
  CandidateBlock* block;
  PyObject** items;  // NULL until a candidate is first read; then one slot per candidate, NULL until read
};

inline PyTypeObject* candidateListType = NULL;

namespace candidate_list_detail {

inline CandidateListObject* self(PyObject* object) { return reinterpret_cast<CandidateListObject*>(object); }

inline Py_ssize_t length(PyObject* object) { return static_cast<Py_ssize_t>(self(object)->block->order.size()); }

// A new reference to candidate `i` (0 <= i < length).
inline PyObject* at(PyObject* object, Py_ssize_t i) {
  CandidateListObject* list = self(object);
  if (list->items == NULL) {
    const std::size_t slots = static_cast<std::size_t>(length(object)) + 1;  // + 1: Calloc(0) may give NULL
    list->items = static_cast<PyObject**>(PyMem_Calloc(slots, sizeof(PyObject*)));
    if (list->items == NULL) return PyErr_NoMemory();
  }
  PyObject*& item = list->items[i];
  if (item == NULL) item = newCandidate(list->block, list->block->order[static_cast<std::size_t>(i)]);
  Py_XINCREF(item);
  return item;
}

inline PyObject* item(PyObject* object, Py_ssize_t i) {
  if (i < 0 || i >= length(object)) {
    PyErr_SetString(PyExc_IndexError, "CandidateList index out of range");
    return NULL;
  }
  return at(object, i);
}

// A new list of candidates start, start + step, ... (count of them).
inline PyObject* slice(PyObject* object, Py_ssize_t start, Py_ssize_t step, Py_ssize_t count) {
  PyObject* list = PyList_New(count);
  for (Py_ssize_t i = 0; list != NULL && i < count; ++i) {
    PyObject* candidate = at(object, start + i * step);
    if (candidate == NULL) Py_CLEAR(list);
    else PyList_SET_ITEM(list, i, candidate);
  }
  return list;
}

inline PyObject* subscript(PyObject* object, PyObject* key) {
  if (PySlice_Check(key)) {
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(key, &start, &stop, &step) < 0) return NULL;
    const Py_ssize_t count = PySlice_AdjustIndices(length(object), &start, &stop, step);
    return slice(object, start, step, count);
  }
  Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
  if (i == -1 && PyErr_Occurred()) return NULL;
  if (i < 0) i += length(object);
  return item(object, i);
}

inline PyObject* asList(PyObject* object) { return slice(object, 0, 1, length(object)); }

// Equal to a list or CandidateList of equal candidates, as lists compare.
inline PyObject* compare(PyObject* a, PyObject* b, int op) {
  const bool comparable = PyList_Check(b) || PyObject_TypeCheck(b, candidateListType);
  if ((op != Py_EQ && op != Py_NE) || !comparable) Py_RETURN_NOTIMPLEMENTED;
  PyObject* left = asList(a);
  PyObject* right = left == NULL ? NULL : PyList_Check(b) ? (Py_INCREF(b), b) : asList(b);
  PyObject* result = right == NULL ? NULL : PyObject_RichCompare(left, right, op);
  Py_XDECREF(left);
  Py_XDECREF(right);
  return result;
}

inline PyObject* repr(PyObject* object) {
  PyObject* list = asList(object);
  PyObject* text = list == NULL ? NULL : PyObject_Repr(list);
  Py_XDECREF(list);
  return text;
}

inline PyObject* reduce(PyObject* object, PyObject* unused) {
  (void)unused;
  PyObject* list = asList(object);
  if (list == NULL) return NULL;
  return Py_BuildValue("(O(N))", reinterpret_cast<PyObject*>(&PyList_Type), list);
}

inline int clear(PyObject* object) {
  CandidateListObject* list = self(object);
  if (list->items != NULL) {
    const Py_ssize_t n = length(object);
    for (Py_ssize_t i = 0; i < n; ++i) Py_CLEAR(list->items[i]);
  }
  return 0;
}

inline int traverse(PyObject* object, visitproc visit, void* arg) {
  CandidateListObject* list = self(object);
  if (list->items != NULL) {
    const Py_ssize_t n = length(object);
    for (Py_ssize_t i = 0; i < n; ++i) Py_VISIT(list->items[i]);
  }
  Py_VISIT(Py_TYPE(object));
  return 0;
}

inline void dealloc(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  PyObject_GC_UnTrack(object);
  clear(object);
  PyMem_Free(self(object)->items);
  if (self(object)->block != NULL) self(object)->block->release();
  type->tp_free(object);
  Py_DECREF(type);
}

}  // namespace candidate_list_detail

// The CandidateList type; a new reference, or NULL with the error set.
inline PyObject* makeCandidateListType() {
  using namespace candidate_list_detail;
  static PyMethodDef methods[] = {
      {"__reduce__", reduce, METH_NOARGS, "Pickles as a list."},
      {NULL, NULL, 0, NULL},
  };
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(&traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(&clear)},
      {Py_tp_richcompare, reinterpret_cast<void*>(&compare)},
      {Py_tp_repr, reinterpret_cast<void*>(&repr)},
      {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
      {Py_sq_length, reinterpret_cast<void*>(&length)},
      {Py_sq_item, reinterpret_cast<void*>(&item)},
      {Py_mp_length, reinterpret_cast<void*>(&length)},
      {Py_mp_subscript, reinterpret_cast<void*>(&subscript)},
      {Py_tp_methods, methods},
      {Py_tp_doc, const_cast<char*>("A search's candidates in order: a read-only sequence whose objects are made when"
                                    " first read; equal to a list of equal candidates, pickles as a list.")},
      {0, NULL},
  };
  static PyType_Spec definition = {"sumform._core.CandidateList", sizeof(CandidateListObject), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
  return PyType_FromSpec(&definition);
}

// With the lock: the block's interpreter references taken (type borrowed,
// names, adduct and fragments, if any, new references here) and a new
// CandidateList holding it; NULL with the error set (the block then goes).
inline PyObject* candidateListOf(std::unique_ptr<CandidateBlock> block, PyTypeObject* type, PyObject* names,
                                 PyObject* adduct, PyObject* fragments = nullptr) {
  PyObject* object = candidateListType->tp_alloc(candidateListType, 0);  // tracked, items NULL
  if (object == NULL) return NULL;
  CandidateListObject* list = candidate_list_detail::self(object);
  Py_INCREF(names);
  Py_INCREF(adduct);
  Py_XINCREF(fragments);
  block->source.type = type;
  block->source.names = names;
  block->source.adduct = adduct;
  block->source.fragments = fragments;
  list->block = block.release();
  return object;
}

// A new CandidateList of source.type for `rows` (with their `scores`, by
// row, if any), or NULL with the error set. Takes the rows and scores;
// source.names, source.adduct and source.fragments (a list, one item per
// row, if any) are borrowed here.
inline PyObject* buildCandidates(const Alphabet& alphabet, CandidateSource source, RowBuffer rows,
                                 RowScores scores = RowScores()) {
  PyTypeObject* type = source.type;
  PyObject *names = source.names, *adduct = source.adduct, *fragments = source.fragments;
  std::unique_ptr<CandidateBlock> block;
  try {
    block = measuredBlock(alphabet, std::move(source), std::move(rows), std::move(scores));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  return candidateListOf(std::move(block), type, names, adduct, fragments);
}

}  // namespace python
}  // namespace sumforms
