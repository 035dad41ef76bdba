// Module elcomp26: the twelve-field search (totalelcomp) and the seven-rules
// search (elcompSevenRules) behind the interpreter's plain C API.
//
// The same source builds for Python 3 and, unchanged, for Python 2.7; the few
// calls that differ between the two come from pyglue/py_compat.h. Everything
// here except the init entry has internal linkage, so the init entry is the
// module's only export.
#include "pyglue/py_compat.h"
#include "pyglue/search_call.hpp"

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "core/composition_query.hpp"
#include "core/element_table.hpp"
#include "core/searches.hpp"

namespace {

// The parser's "i" writes an int and "f" a float straight into the query.
static_assert(std::is_same<int32_t, int>::value, "\"i\" fields are parsed into int32_t");

template <class Query>
int32_t* rangeField(Query& query, std::size_t item) {
  sumforms::ElementRange& range = query.ranges[item / 2];
  return item % 2 == 0 ? &range.min : &range.max;
}

// Parses the call's positional arguments: (minimum, maximum) per row in slot
// order, then mass, tolerance, dbeMin, dbeMax and the charge. On failure the
// parser's error is pending and nothing has been allocated.
template <class Query, std::size_t... Item>
bool parseQuery(PyObject* args, const char* format, Query& query, std::index_sequence<Item...>) {
  return PyArg_ParseTuple(args, format, rangeField(query, Item)..., &query.mass, &query.tolerance,
                          &query.dbeMin, &query.dbeMax, &query.charge) != 0;
}

template <class Query>
bool parseQuery(PyObject* args, const char* format, Query& query) {
  return parseQuery(args, format, query, std::make_index_sequence<2 * Query::kRows>());
}

}  // namespace

static PyObject* elcomp_totalelcomp(PyObject* self, PyObject* args) {
  (void)self;
  sumforms::TwelveFieldQuery query;
  if (!parseQuery(args, sumforms::kTwelveFieldFormat, query)) return NULL;
  return sumforms::python::runSearch(
      sumforms::TwelveFieldQuery::kRows, [&](sumforms::RowBuffer& rows, sumforms::SearchControl control) {
        return sumforms::searchTwelveField(query, rows, control);
      });
}

static PyObject* elcomp_sevenRules(PyObject* self, PyObject* args) {
  (void)self;
  sumforms::SevenRulesQuery query;
  if (!parseQuery(args, sumforms::kSevenRulesFormat, query)) return NULL;
  return sumforms::python::runSearch(
      sumforms::SevenRulesQuery::kRows, [&](sumforms::RowBuffer& rows, sumforms::SearchControl control) {
        return sumforms::searchSevenRules(query, rows, control);
      });
}

static PyMethodDef CalcMethods[] = {
    {"totalelcomp", elcomp_totalelcomp, METH_VARARGS, "Calculate chemical sum forms."},
    {"elcompSevenRules", elcomp_sevenRules, METH_VARARGS,
     "Calculate chemical sum composition filtered due to the seven rules"},
    {NULL, NULL, 0, NULL},
};

// 1013 is the interpreter API version of Python 2 (PYTHON_API_VERSION); the
// Python 3 layer ignores it. No module docstring: __doc__ stays None.
SUMFORMS_MODULE_INIT(elcomp26) {
  PyObject* module = Py_InitModule4("elcomp26", CalcMethods, NULL, NULL, 1013);
  SUMFORMS_MODULE_RETURN(module);
}
