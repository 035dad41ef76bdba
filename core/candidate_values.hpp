// How a measured m/z relates to the mass M of a formula, the errors of a
// candidate and its Hill formula: the one copy of each for everything that
// turns rows into candidates (the package's objects and its CSV lines), the
// arithmetic written step for step as the package's Python (Ion.mz) computes
// it, so that all of them agree to the last bit. M's mass and dbe are the
// alphabet's.
#pragma once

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

// The Hill formula of `counts`: the columns in Hill order with carbon (C, H,
// then the rest) when a carbon column is non-zero, else in the order
// without; counts of one written without a number. May throw
// std::bad_alloc.
inline void appendHillFormula(std::string& out, const Alphabet& alphabet, const std::vector<int>& withCarbon,
                              const std::vector<int>& withoutCarbon, const std::vector<int>& carbon,
                              const int32_t* counts) {
  bool hasCarbon = false;
  for (int column : carbon) hasCarbon = hasCarbon || counts[column] != 0;
  for (int column : hasCarbon ? withCarbon : withoutCarbon) {
    const int32_t count = counts[column];
    if (count == 0) continue;
    out += alphabet[static_cast<std::size_t>(column)].symbol;
    if (count != 1) {
      char digits[std::numeric_limits<int32_t>::digits10 + 2];  // and a sign
      out.append(digits, std::to_chars(digits, digits + sizeof digits, count).ptr);
    }
  }
}

}  // namespace sumforms
