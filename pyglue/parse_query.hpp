// Reads a query in the modules' argument layout straight into its fields:
// (minimum, maximum) per counted row in slot order, then mass, tolerance,
// dbeMin, dbeMax and the charge, with the interpreter's tuple parser.
#pragma once

#include "py_compat.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "core/composition_query.hpp"

namespace sumforms {
namespace python {

// The parser's "i" writes an int and "f" a float straight into the query.
static_assert(std::is_same<int32_t, int>::value, "\"i\" fields are parsed into int32_t");

namespace parse_detail {

template <class Query>
int32_t* rangeField(Query& query, std::size_t item) {
  ElementRange& range = query.ranges[item / 2];
  return item % 2 == 0 ? &range.min : &range.max;
}

template <class Query, std::size_t... Item>
bool parseQuery(PyObject* tuple, const char* format, Query& query, std::index_sequence<Item...>) {
  return PyArg_ParseTuple(tuple, format, rangeField(query, Item)..., &query.mass, &query.tolerance,
                          &query.dbeMin, &query.dbeMax, &query.charge) != 0;
}

}  // namespace parse_detail

// False with the parser's error pending when the tuple does not match the
// format; nothing has been allocated then.
template <class Query>
bool parseQuery(PyObject* tuple, const char* format, Query& query) {
  return parse_detail::parseQuery(tuple, format, query, std::make_index_sequence<2 * Query::kRows>());
}

}  // namespace python
}  // namespace sumforms
