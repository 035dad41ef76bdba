// What the pruned enumeration needs from the arithmetic of a search, checked
// by the compiler: a type that lacks a member, or declares it with the wrong
// signature, stops the build at requireSearchArithmetic<A>() with a message
// that names the member.
//
// An arithmetic supplies one search's numerics:
//   Mass, Sum                 the running mass of one row and the mass sum;
//   kRunningSums              true when a running mass is stepped from the
//                             previous one, false when it is count * mass;
//   rows(), nest()            the row count and the nest, outermost first;
//   dbeCoefficient(slot)      the row's term in the dbe numerator;
//   stepMass(slot)            the mass one count adds (for the pair model);
//   sumRelativeError()        bound on |massSum - exact sum of its terms|
//                             relative to the sum of their magnitudes;
//   entry(minimum, slot), step(acc, nextCount, slot), massSum(accBySlot);
//   acceptsNothing(), massBelow(M), massAbove(M), windowLow(), windowHigh(),
//   electronTerm(), dbeAtLeastMin(n), dbeAtMostMax(n), finalTest(counts, M);
//   optionally static constexpr int kRows, a row count fixed at compile time,
//   for which the enumeration keeps its per-row state inside itself.
// What the enumeration assumes of these (monotonicity, one interval of dbe
// numerators) is written at the top of enumeration.hpp.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

namespace sumforms {

namespace arithmetic_detail {

template <template <class> class Op, class A, class = void>
struct Detected : std::false_type {};
template <template <class> class Op, class A>
struct Detected<Op, A, std::void_t<Op<A>>> : std::true_type {};

// Op<A> is well-formed and converts to R.
template <template <class> class Op, class A, class R>
constexpr bool returns() {
  if constexpr (Detected<Op, A>::value) {
    return std::is_convertible<Op<A>, R>::value;
  } else {
    return false;
  }
}

template <class A> using MassOf = typename A::Mass;
template <class A> using SumOf = typename A::Sum;
template <class A> using RunningSumsOf = decltype(bool{A::kRunningSums});

template <class A> const A& self();
template <class A> using RowsOf = decltype(self<A>().rows());
template <class A> using NestOf = decltype(self<A>().nest());
template <class A> using DbeCoefficientOf = decltype(self<A>().dbeCoefficient(0));
template <class A> using StepMassOf = decltype(self<A>().stepMass(0));
template <class A> using SumRelativeErrorOf = decltype(self<A>().sumRelativeError());
template <class A> using EntryOf = decltype(self<A>().entry(int32_t{0}, 0));
template <class A> using StepOf = decltype(self<A>().step(std::declval<typename A::Mass>(), int64_t{0}, 0));
template <class A> using MassSumOf = decltype(self<A>().massSum(std::declval<const typename A::Mass*>()));
template <class A> using AcceptsNothingOf = decltype(self<A>().acceptsNothing());
template <class A> using MassBelowOf = decltype(self<A>().massBelow(std::declval<typename A::Sum>()));
template <class A> using MassAboveOf = decltype(self<A>().massAbove(std::declval<typename A::Sum>()));
template <class A> using WindowLowOf = decltype(self<A>().windowLow());
template <class A> using WindowHighOf = decltype(self<A>().windowHigh());
template <class A> using ElectronTermOf = decltype(self<A>().electronTerm());
template <class A> using DbeAtLeastMinOf = decltype(self<A>().dbeAtLeastMin(int64_t{0}));
template <class A> using DbeAtMostMaxOf = decltype(self<A>().dbeAtMostMax(int64_t{0}));
template <class A>
using FinalTestOf = decltype(self<A>().finalTest(std::declval<const int32_t*>(), std::declval<typename A::Sum>()));

template <class A>
constexpr bool hasTypes() {
  return Detected<MassOf, A>::value && Detected<SumOf, A>::value && returns<RunningSumsOf, A, bool>();
}

template <class A>
constexpr bool hasMembers() {
  return returns<RowsOf, A, int>() && returns<NestOf, A, const int*>() && returns<DbeCoefficientOf, A, int64_t>() &&
         returns<StepMassOf, A, double>() && returns<SumRelativeErrorOf, A, double>() &&
         returns<EntryOf, A, typename A::Mass>() && returns<StepOf, A, typename A::Mass>() &&
         returns<MassSumOf, A, typename A::Sum>() && returns<AcceptsNothingOf, A, bool>() &&
         returns<MassBelowOf, A, bool>() && returns<MassAboveOf, A, bool>() && returns<WindowLowOf, A, double>() &&
         returns<WindowHighOf, A, double>() && returns<ElectronTermOf, A, double>() &&
         returns<DbeAtLeastMinOf, A, bool>() && returns<DbeAtMostMaxOf, A, bool>() &&
         returns<FinalTestOf, A, bool>();
}

}  // namespace arithmetic_detail

// True when A supplies everything the enumeration calls.
template <class A>
constexpr bool isSearchArithmetic() {
  if constexpr (arithmetic_detail::hasTypes<A>()) {
    return arithmetic_detail::hasMembers<A>();
  } else {
    return false;
  }
}

// The same, one static_assert per requirement, so that the first error names
// what is missing.
template <class A>
constexpr bool requireSearchArithmetic() {
  using namespace arithmetic_detail;
  static_assert(Detected<MassOf, A>::value, "arithmetic: needs a type Mass (the running mass of one row)");
  static_assert(Detected<SumOf, A>::value, "arithmetic: needs a type Sum (the mass sum of a row)");
  static_assert(returns<RunningSumsOf, A, bool>(), "arithmetic: needs static constexpr bool kRunningSums");
  if constexpr (hasTypes<A>()) {
    static_assert(returns<RowsOf, A, int>(), "arithmetic: needs int rows() const");
    static_assert(returns<NestOf, A, const int*>(), "arithmetic: needs const int* nest() const (outermost first)");
    static_assert(returns<DbeCoefficientOf, A, int64_t>(), "arithmetic: needs int64_t dbeCoefficient(int slot) const");
    static_assert(returns<StepMassOf, A, double>(), "arithmetic: needs double stepMass(int slot) const");
    static_assert(returns<SumRelativeErrorOf, A, double>(), "arithmetic: needs double sumRelativeError() const");
    static_assert(returns<EntryOf, A, typename A::Mass>(),
                  "arithmetic: needs Mass entry(int32_t minimum, int slot) const");
    static_assert(returns<StepOf, A, typename A::Mass>(),
                  "arithmetic: needs Mass step(Mass acc, int64_t nextCount, int slot) const");
    static_assert(returns<MassSumOf, A, typename A::Sum>(),
                  "arithmetic: needs Sum massSum(const Mass* accBySlot) const");
    static_assert(returns<AcceptsNothingOf, A, bool>(), "arithmetic: needs bool acceptsNothing() const");
    static_assert(returns<MassBelowOf, A, bool>(), "arithmetic: needs bool massBelow(Sum) const");
    static_assert(returns<MassAboveOf, A, bool>(), "arithmetic: needs bool massAbove(Sum) const");
    static_assert(returns<WindowLowOf, A, double>(), "arithmetic: needs double windowLow() const");
    static_assert(returns<WindowHighOf, A, double>(), "arithmetic: needs double windowHigh() const");
    static_assert(returns<ElectronTermOf, A, double>(), "arithmetic: needs double electronTerm() const");
    static_assert(returns<DbeAtLeastMinOf, A, bool>(), "arithmetic: needs bool dbeAtLeastMin(int64_t) const");
    static_assert(returns<DbeAtMostMaxOf, A, bool>(), "arithmetic: needs bool dbeAtMostMax(int64_t) const");
    static_assert(returns<FinalTestOf, A, bool>(),
                  "arithmetic: needs bool finalTest(const int32_t* countsBySlot, Sum) const");
  }
  return true;
}

}  // namespace sumforms
