// Module elcomp26: the twelve-field search (totalelcomp) and the seven-rules
// search (elcompSevenRules) behind the interpreter's plain C API.
//
// The same source builds for Python 3 and, unchanged, for Python 2.7; the few
// calls that differ between the two come from pyglue/py_compat.h. Everything
// here except the init entry has internal linkage, so the init entry is the
// module's only export.
#include "pyglue/py_compat.h"
#include "pyglue/parse_query.hpp"
#include "pyglue/search_call.hpp"

#include "core/composition_query.hpp"
#include "core/element_table.hpp"
#include "core/searches.hpp"

static PyObject* elcomp_totalelcomp(PyObject* self, PyObject* args) {
  (void)self;
  sumforms::TwelveFieldQuery query;
  if (!sumforms::python::parseQuery(args, sumforms::kTwelveFieldFormat, query)) return NULL;
  return sumforms::python::runSearch(
      sumforms::TwelveFieldQuery::kRows, [&](sumforms::RowBuffer& rows, sumforms::SearchControl control) {
        return sumforms::searchTwelveField(query, rows, control);
      });
}

static PyObject* elcomp_sevenRules(PyObject* self, PyObject* args) {
  (void)self;
  sumforms::SevenRulesQuery query;
  if (!sumforms::python::parseQuery(args, sumforms::kSevenRulesFormat, query)) return NULL;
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
