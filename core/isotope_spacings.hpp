// The mass differences that MS/MS preprocessing and the halogen evidence look
// for between a fragment's peaks, taken from an isotope table handed in:
// `find(element, massNumber)` gives a pointer to an entry with `mass` and
// `abundance`, or nullptr (isotope_table.hpp's findIsotope). The table comes
// in as an argument because it is IsoSpec's, which not every build of the
// core links; taking every spacing from it keeps them on the masses the
// search and the isotope patterns use.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sumforms {

// The halogens whose fragments' M+2 peaks count, by the mass numbers of
// their light and heavy isotopes. Not 34S: at 4.5 % per S its peak hides in
// MS/MS intensity scatter.
struct HalogenIsotopePair {
  std::string_view element;
  int lightMassNumber;
  int heavyMassNumber;
};
inline constexpr HalogenIsotopePair kFragmentHalogens[] = {{"Cl", 35, 37}, {"Br", 79, 81}};

// A halogen's heavy isotope as the M+2 lookup takes it.
struct HeavyIsotopeStep {
  std::string_view element;
  double spacing;  // u: heavy less light isotope's mass
  double ratio;    // heavy over light isotope's abundance, the M+2 over M peak per atom
};

// The steps of kFragmentHalogens; a halogen the table lacks is left out.
template <class FindIsotope>
std::vector<HeavyIsotopeStep> fragmentHalogenSteps(FindIsotope find) {
  std::vector<HeavyIsotopeStep> steps;
  for (const HalogenIsotopePair& pair : kFragmentHalogens) {
    const auto* light = find(pair.element, pair.lightMassNumber);
    const auto* heavy = find(pair.element, pair.heavyMassNumber);
    if (light != nullptr && heavy != nullptr)
      steps.push_back({pair.element, heavy->mass - light->mass, heavy->abundance / light->abundance});
  }
  return steps;
}

// What withoutIsotopePeaks tells a fragment's isotope peak by, in u.
struct IsotopePeakSpacings {
  double carbon13 = 0.0;           // 13C - 12C
  std::vector<double> halogens;    // heavy less light isotope of each of kFragmentHalogens
  double fluorineForOxygen = 0.0;  // HF - H2O, two losses that mimic a halogen's spacing
};

namespace isotope_spacings_detail {

template <class FindIsotope>
double isotopeMass(FindIsotope& find, std::string_view element, int massNumber) {
  const auto* isotope = find(element, massNumber);
  if (isotope == nullptr)
    throw std::invalid_argument("the isotope table lacks " + std::to_string(massNumber) + std::string(element));
  return isotope->mass;
}

}  // namespace isotope_spacings_detail

// Throws std::invalid_argument where the table lacks 1H, 12C, 13C, 16O or 19F.
template <class FindIsotope>
IsotopePeakSpacings isotopePeakSpacings(FindIsotope find) {
  using isotope_spacings_detail::isotopeMass;
  const double h = isotopeMass(find, "H", 1), o = isotopeMass(find, "O", 16), f = isotopeMass(find, "F", 19);
  IsotopePeakSpacings spacings;
  spacings.carbon13 = isotopeMass(find, "C", 13) - isotopeMass(find, "C", 12);
  for (const HeavyIsotopeStep& step : fragmentHalogenSteps(find)) spacings.halogens.push_back(step.spacing);
  spacings.fluorineForOxygen = (h + f) - (h + h + o);
  return spacings;
}

}  // namespace sumforms
