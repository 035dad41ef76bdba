// The m/z window of an MS/MS peak, as the instruments' accuracy gives it.
#pragma once

#include <algorithm>
#include <cmath>

namespace sumforms {

// The m/z window of a peak: +- the wider of ppm * 1e-6 of the measured m/z
// and an absolute tolerance (u), inclusive.
struct MassWindow {
  double ppm = 5.0;
  double absolute = 0.001;
  double halfWidth(double mz) const { return std::max(ppm * 1e-6 * std::abs(mz), absolute); }
};

}  // namespace sumforms
