// Test-only: the isotopes the MS/MS tests take their spacings from, as a
// table to hand to isotopePeakSpacings and fragmentHalogenSteps, so that
// those tests need no IsoSpec and run in every build. Atomic masses and
// natural abundances within 1e-6 u and 1e-3 of IsoSpec's: the tests need
// real spacings, not its last digits (isotope_spacings_test holds IsoSpec's
// table to the spacings).
#pragma once

#include <string_view>

namespace sumforms {
namespace testing {

struct ListedIsotope {
  std::string_view element;
  int massNumber;
  double mass;
  double abundance;
};

inline constexpr ListedIsotope kMsmsIsotopes[] = {
    {"H", 1, 1.00782503223, 0.999885},   {"C", 12, 12.0, 0.9893},          {"C", 13, 13.00335483507, 0.0107},
    {"O", 16, 15.99491461957, 0.99757},  {"F", 19, 18.99840316273, 1.0},   {"Cl", 35, 34.968852682, 0.7576},
    {"Cl", 37, 36.965902602, 0.2424},    {"Br", 79, 78.9183376, 0.5069},   {"Br", 81, 80.9162897, 0.4931},
};

inline const ListedIsotope* findMsmsIsotope(std::string_view element, int massNumber) {
  for (const ListedIsotope& isotope : kMsmsIsotopes)
    if (isotope.element == element && isotope.massNumber == massNumber) return &isotope;
  return nullptr;
}

}  // namespace testing
}  // namespace sumforms
