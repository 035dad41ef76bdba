// How a measured m/z relates to the mass M of a formula, and the errors of a
// candidate: the one copy of that arithmetic for everything that turns rows
// into candidates (the package's objects and its CSV lines), written step
// for step as the package's Python (Ion.mz) computes it, so that all of them
// agree to the last bit. M's mass and dbe are the alphabet's.
#pragma once

#include <cmath>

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

}  // namespace sumforms
