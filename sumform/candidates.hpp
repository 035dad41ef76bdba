// Candidate objects made from a search's rows at C level: the counts dict,
// the Hill string, mass, m/z, error, ppm and dbe, with the same arithmetic
// as the package's Python (Ion.mz, Alphabet::mass), so that a candidate is
// the same to the last bit whichever side built it.
//
// The candidate class is the package's frozen dataclass; its fields are set
// the way object.__setattr__ would set them (its slots, when it has them,
// written directly), which is how a frozen dataclass's own __init__ works.
#pragma once

#include <Python.h>
#include <structmember.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/alphabet.hpp"
#include "core/composition_query.hpp"
#include "core/isotope_table.hpp"

namespace sumforms {
namespace python {

// How a measured m/z relates to the mass M of a formula.
struct IonArithmetic {
  double molecules = 1.0, added = 0.0, lost = 0.0;
  long long charge = 0;

  // Step for step Ion.mz: each operation rounded as Python rounds it.
  double mz(double mass) const {
    double value = molecules * mass;
    value += added;
    value -= lost;
    if (charge == 0) return value;
    value -= static_cast<double>(charge) * kElectronMassCodata;
    return value / static_cast<double>(charge < 0 ? -charge : charge);
  }
};

// Everything a candidate needs besides its row.
struct CandidateSpec {
  PyTypeObject* type = nullptr;    // borrowed
  PyObject* names = nullptr;       // borrowed: a tuple or list of str, alphabet order
  PyObject* adduct = nullptr;      // borrowed: the ion's name, or None for a neutral search
  double measured = 0.0;
  IonArithmetic ion;
  bool neutral = true;
  std::vector<int> withCarbon, withoutCarbon, carbon;  // Hill order of the columns; the carbon columns
  bool sortByError = false;
  long long limit = -1;  // keep the first `limit` after sorting; -1: all
};

// The fields in their declaration order.
constexpr const char* kCandidateFields[] = {"formula", "counts", "mass", "mz", "adduct", "error", "ppm", "dbe"};
constexpr std::size_t kFieldCount = sizeof kCandidateFields / sizeof kCandidateFields[0];

// Sets the fields of new objects of one class: through its slot offsets when
// every field is a plain object slot, else by generic attribute setting.
class FieldSetter {
 public:
  // False with the error set.
  bool init(PyTypeObject* type) {
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      names_[i] = PyUnicode_InternFromString(kCandidateFields[i]);
      if (names_[i] == NULL) return false;
      PyObject* descriptor = PyObject_GetAttr(reinterpret_cast<PyObject*>(type), names_[i]);
      if (descriptor == NULL) {
        PyErr_Clear();
        slots_ = false;
        continue;
      }
      if (Py_TYPE(descriptor) == &PyMemberDescr_Type) {
        PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descriptor)->d_member;
        if (member->type == T_OBJECT_EX && (member->flags & READONLY) == 0)
          offsets_[i] = member->offset;
        else
          slots_ = false;
      } else {
        slots_ = false;
      }
      Py_DECREF(descriptor);
    }
    return true;
  }
  ~FieldSetter() {
    for (PyObject* name : names_) Py_XDECREF(name);
  }

  // Steals `value`; false with the error set.
  bool set(PyObject* object, std::size_t field, PyObject* value) {
    if (value == NULL) return false;
    if (slots_) {
      PyObject** slot = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(object) + offsets_[field]);
      PyObject* old = *slot;
      *slot = value;
      Py_XDECREF(old);
      return true;
    }
    const int status = PyObject_GenericSetAttr(object, names_[field], value);
    Py_DECREF(value);
    return status == 0;
  }

 private:
  PyObject* names_[kFieldCount] = {};
  Py_ssize_t offsets_[kFieldCount] = {};
  bool slots_ = true;
};

// New reference, or NULL with the error set.
inline PyObject* newReference(PyObject* object) {
  Py_INCREF(object);
  return object;
}

class CandidateBuilder {
 public:
  CandidateBuilder(const Alphabet& alphabet, const CandidateSpec& spec) : alphabet_(alphabet), spec_(spec) {}

  // A new list of candidates for `rows`, or NULL with the error set.
  PyObject* build(const RowBuffer& rows) {
    if (!setter_.init(spec_.type)) return NULL;
    std::vector<std::size_t> order;
    std::vector<double> mass, mz;
    try {
      measure(rows, mass, mz, order);
    } catch (const std::bad_alloc&) {
      return PyErr_NoMemory();
    }
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(order.size()));
    if (list == NULL) return NULL;
    for (std::size_t i = 0; i < order.size(); ++i) {
      const std::size_t row = order[i];
      PyObject* candidate = make(rows.row(row), mass[row], mz[row]);
      if (candidate == NULL) {
        Py_DECREF(list);  // unfilled slots are NULL, which the list skips
        return NULL;
      }
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), candidate);
    }
    return list;
  }

 private:
  // Masses and m/z of every row, and the rows kept, in their final order:
  // by absolute error, stable (as Python's sort), then cut at the limit.
  void measure(const RowBuffer& rows, std::vector<double>& mass, std::vector<double>& mz,
               std::vector<std::size_t>& order) const {
    const std::size_t n = rows.rows();
    mass.resize(n);
    mz.resize(n);
    order.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      mass[i] = alphabet_.mass(rows.row(i));
      mz[i] = spec_.ion.mz(mass[i]);
      order[i] = i;
    }
    if (spec_.sortByError) {
      std::vector<double> distance(n);
      for (std::size_t i = 0; i < n; ++i) distance[i] = std::abs(spec_.measured - mz[i]);
      std::stable_sort(order.begin(), order.end(),
                       [&distance](std::size_t a, std::size_t b) { return distance[a] < distance[b]; });
    }
    if (spec_.limit >= 0 && static_cast<std::size_t>(spec_.limit) < n) order.resize(static_cast<std::size_t>(spec_.limit));
  }

  PyObject* make(const int32_t* counts, double mass, double mz) {
    PyObject* candidate = spec_.type->tp_alloc(spec_.type, 0);
    if (candidate == NULL) return NULL;
    const double error = spec_.measured - mz;
    const bool ok = setter_.set(candidate, 0, formula(counts)) && setter_.set(candidate, 1, countsDict(counts)) &&
                    setter_.set(candidate, 2, PyFloat_FromDouble(mass)) &&
                    setter_.set(candidate, 3, spec_.neutral ? newReference(Py_None) : PyFloat_FromDouble(mz)) &&
                    setter_.set(candidate, 4, newReference(spec_.neutral ? Py_None : spec_.adduct)) &&
                    setter_.set(candidate, 5, PyFloat_FromDouble(error)) &&
                    setter_.set(candidate, 6, PyFloat_FromDouble(error / mz * 1e6)) &&
                    setter_.set(candidate, 7, dbe(alphabet_.dbeNumerator(counts)));
    if (!ok) {
      Py_DECREF(candidate);
      return NULL;
    }
    return candidate;
  }

  // The Hill string: with carbon in the formula C, H, then the rest; counts
  // of one left out.
  PyObject* formula(const int32_t* counts) {
    bool carbon = false;
    for (int column : spec_.carbon) carbon = carbon || counts[column] != 0;
    text_.clear();
    for (int column : carbon ? spec_.withCarbon : spec_.withoutCarbon) {
      const int32_t count = counts[column];
      if (count == 0) continue;
      const std::string& name = symbol(column);
      text_.append(name);
      if (count != 1) text_.append(std::to_string(count));
    }
    return PyUnicode_FromStringAndSize(text_.data(), static_cast<Py_ssize_t>(text_.size()));
  }

  const std::string& symbol(int column) const { return alphabet_[static_cast<std::size_t>(column)].symbol; }

  // {name: count} of the nonzero counts, in alphabet order; the names are
  // the caller's own str objects.
  PyObject* countsDict(const int32_t* counts) const {
    PyObject* dict = PyDict_New();
    if (dict == NULL) return NULL;
    for (std::size_t i = 0; i < alphabet_.size(); ++i) {
      if (counts[i] == 0) continue;
      PyObject* value = PyLong_FromLong(counts[i]);
      const int status = value == NULL ? -1 : PyDict_SetItem(dict, PySequence_Fast_GET_ITEM(spec_.names, i), value);
      Py_XDECREF(value);
      if (status < 0) {
        Py_DECREF(dict);
        return NULL;
      }
    }
    return dict;
  }

  // (n + 2) / 2 as Python divides integers; one float object per value.
  PyObject* dbe(int64_t numerator) {
    for (const auto& known : dbes_)
      if (known.first == numerator) return newReference(known.second);
    PyObject* value = PyFloat_FromDouble(dbeOf(numerator));
    if (value == NULL || dbes_.size() >= kDbeCache) return value;
    try {
      dbes_.push_back({numerator, value});
    } catch (const std::bad_alloc&) {
      return value;
    }
    return newReference(value);
  }

  static constexpr std::size_t kDbeCache = 64;

 public:
  ~CandidateBuilder() {
    for (const auto& known : dbes_) Py_DECREF(known.second);
  }

 private:
  const Alphabet& alphabet_;
  const CandidateSpec& spec_;
  FieldSetter setter_;
  std::string text_;
  std::vector<std::pair<int64_t, PyObject*>> dbes_;
};

}  // namespace python
}  // namespace sumforms
