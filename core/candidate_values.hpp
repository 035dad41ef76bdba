// How a measured m/z relates to the mass M of a formula, the errors of a
// candidate and its Hill formula: the one copy of each for everything that
// turns rows into candidates (the package's objects and its CSV lines), the
// arithmetic written step for step as the package's Python (Ion.mz) computes
// it, so that all of them agree to the last bit. M's mass and dbe are the
// alphabet's.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/alphabet.hpp"

#include "core/isotope_table.hpp"

namespace sumforms {

// m/z = (molecules * M + added - lost - charge * electron) / |charge|;
// without a charge, no electron term and no division (a neutral search's
// m/z is M's mass).
struct IonTerms {
  double molecules = 1.0;
  double added = 0.0;
  double lost = 0.0;
  double charge = 0.0;  // an integer; exact in a double

  // Each operation rounded as Python rounds it, in the same order.
  double mz(double mass) const {
    double value = molecules * mass;
    value += added;
    value -= lost;
    if (charge == 0.0) return value;
    value -= charge * kElectronMassCodata;
    return value / std::fabs(charge);
  }
};

// Measured minus theoretical, relative: `error` (u) over the theoretical m/z.
inline double ppmOf(double error, double mz) { return error / mz * 1e6; }

// The longest count: its digits and a sign.
constexpr std::size_t kCountCapacity = std::numeric_limits<int32_t>::digits10 + 2;

// Room for a Hill formula in the order of `columns`: each symbol and its count.
inline std::size_t hillFormulaCapacity(const Alphabet& alphabet, const std::vector<int>& columns) {
  std::size_t capacity = 0;
  for (int column : columns) capacity += alphabet[static_cast<std::size_t>(column)].symbol.size() + kCountCapacity;
  return capacity;
}

// The Hill formula of `counts`: the columns in Hill order with carbon (C, H,
// then the rest) when a carbon column is non-zero, else in the order
// without; counts of one written without a number. Needs the larger
// hillFormulaCapacity of the two orders at `first`; returns the text's end.
inline char* writeHillFormula(char* first, const Alphabet& alphabet, const std::vector<int>& withCarbon,
                              const std::vector<int>& withoutCarbon, const std::vector<int>& carbon,
                              const int32_t* counts) {
  bool hasCarbon = false;
  for (int column : carbon) hasCarbon = hasCarbon || counts[column] != 0;
  for (int column : hasCarbon ? withCarbon : withoutCarbon) {
    const int32_t count = counts[column];
    if (count == 0) continue;
    const std::string& symbol = alphabet[static_cast<std::size_t>(column)].symbol;
    first = std::copy(symbol.begin(), symbol.end(), first);
    if (count != 1) first = std::to_chars(first, first + kCountCapacity, count).ptr;
  }
  return first;
}

// The same appended to `out`. May throw std::bad_alloc.
inline void appendHillFormula(std::string& out, const Alphabet& alphabet, const std::vector<int>& withCarbon,
                              const std::vector<int>& withoutCarbon, const std::vector<int>& carbon,
                              const int32_t* counts) {
  const std::size_t start = out.size();
  out.resize(start + std::max(hillFormulaCapacity(alphabet, withCarbon), hillFormulaCapacity(alphabet, withoutCarbon)));
  char* const first = &out[start];
  const char* const last = writeHillFormula(first, alphabet, withCarbon, withoutCarbon, carbon, counts);
  out.resize(start + static_cast<std::size_t>(last - first));
}

}  // namespace sumforms
