// Module elcomp: the fourteen-field search behind a thin Boost.Python shell,
// and the exception class MorvaneException that the host raises itself.
//
// Boost.Python registers the search as a function of exactly one positional
// argument, so every wrong call form is refused with its ArgumentError before
// our code runs. The search reads that argument as the query tuple with the
// interpreter's own parser; the enumeration runs in the core without the
// interpreter lock. Only the init entry is exported.

// Boost.Python brings in Python.h itself, and it has to come first. The two
// macros keep Boost 1.74 from announcing deprecations inside its own headers.
#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#define BOOST_ALLOW_DEPRECATED_HEADERS
#include <boost/python.hpp>

#include "pyglue/py_compat.h"
#include "pyglue/parse_query.hpp"
#include "pyglue/search_call.hpp"

#include <string>

#include "core/composition_query.hpp"
#include "core/element_table.hpp"
#include "core/searches.hpp"

namespace {

// Made at import and kept for the life of the process; the module attribute
// holds its own reference besides this one.
PyObject* morvaneException = NULL;

// The search as the module function sees it: one object in, a new list out.
// Boost.Python hands the argument over borrowed and takes ownership of the
// returned reference; a failure leaves its error pending and reaches the
// caller through error_already_set, since a null return would read as None.
PyObject* elcompSearch(PyObject* argument) {
  // The tuple parser answers anything else with SystemError, an interpreter
  // fault, for what is the caller's mistake.
  if (!PyTuple_Check(argument)) {
    PyErr_Format(PyExc_TypeError,
                 "elcomp() argument must be a tuple of 33 numbers "
                 "(28 integer counts, 4 reals, 1 integer charge), not %.200s",
                 Py_TYPE(argument)->tp_name);
    boost::python::throw_error_already_set();
  }
  sumforms::FourteenFieldQuery query;
  if (!sumforms::python::parseQuery(argument, sumforms::kFourteenFieldFormat, query)) {
    boost::python::throw_error_already_set();
  }
  PyObject* result = sumforms::python::runSearch(
      sumforms::FourteenFieldQuery::kRows, [&](sumforms::RowBuffer& rows, sumforms::SearchControl control) {
        return sumforms::searchFourteenField(query, rows, control);
      });
  if (result == NULL) boost::python::throw_error_already_set();
  return result;
}

}  // namespace

BOOST_PYTHON_MODULE(elcomp) {
  namespace bp = boost::python;
  // No keywords, no docstring, default_call_policies.
  bp::def("elcomp", &elcompSearch);

  // Qualified by the name the interpreter gave this module, so that inside a
  // package the class reports the dotted name.
  bp::scope current;
  const std::string moduleName = bp::extract<std::string>(current.attr("__name__"));
  const std::string qualified = moduleName + ".MorvaneException";
  // Python 2 declares the name parameter as char*; it is only read.
  PyObject* cls = PyErr_NewException(const_cast<char*>(qualified.c_str()), PyExc_Exception, NULL);
  if (cls == NULL) bp::throw_error_already_set();
  current.attr("MorvaneException") = bp::object(bp::handle<>(bp::borrowed(cls)));
  morvaneException = cls;
}
