// Test-only: candidate formulas over C, H, N, O, P, S, Cl, Br for the
// isotope-score tests and benchmark, by a plain loop over every count but H,
// whose count is then the one that brings the mass nearest the target.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/isotope_pattern.hpp"

namespace sumforms {
namespace testing {

enum ChnopsSlot { kC, kH, kN, kO, kP, kS, kCl, kBr, kChnopsSlots };
using ChnopsCounts = std::array<int32_t, kChnopsSlots>;

inline const std::vector<AtomKind>& chnopsClBrKinds() {
  static const std::vector<AtomKind> kinds =
      atomKinds({{"C", 0}, {"H", 0}, {"N", 0}, {"O", 0}, {"P", 0}, {"S", 0}, {"Cl", 0}, {"Br", 0}});
  return kinds;
}

// Every neutral formula in C0-60 H0-120 N0-10 O0-16 P0-3 S0-4 Cl0-4 Br0-4
// whose [M+H]+ lies within `ppm` of `mz`; with `evenElectronOnly`, only
// even-electron molecules with dbe >= 0.
inline std::vector<ChnopsCounts> protonatedCandidates(double mz, double ppm, bool evenElectronOnly) {
  std::array<double, kChnopsSlots> mono{};
  for (int i = 0; i < kChnopsSlots; ++i) mono[i] = isotope_detail::KindNominal(chnopsClBrKinds()[i]).monoMass();
  const double target = mz + kElectronMassCodata - mono[kH], window = mz * ppm * 1e-6;
  std::vector<ChnopsCounts> found;
  ChnopsCounts n{};
  for (n[kC] = 0; n[kC] <= 60; ++n[kC])
    for (n[kN] = 0; n[kN] <= 10; ++n[kN])
      for (n[kO] = 0; n[kO] <= 16; ++n[kO])
        for (n[kP] = 0; n[kP] <= 3; ++n[kP])
          for (n[kS] = 0; n[kS] <= 4; ++n[kS])
            for (n[kCl] = 0; n[kCl] <= 4; ++n[kCl])
              for (n[kBr] = 0; n[kBr] <= 4; ++n[kBr]) {
                double rest = 0.0;
                for (int i : {kC, kN, kO, kP, kS, kCl, kBr}) rest += n[i] * mono[i];
                n[kH] = static_cast<int32_t>(std::lround((target - rest) / mono[kH]));
                if (n[kH] < 0 || n[kH] > 120 || std::fabs(rest + n[kH] * mono[kH] - target) > window) continue;
                const int twiceDbe = 2 + 2 * n[kC] + n[kN] + n[kP] - n[kH] - n[kCl] - n[kBr];
                if (evenElectronOnly && (twiceDbe < 0 || twiceDbe % 2 != 0)) continue;
                found.push_back(n);
              }
  return found;
}

inline std::vector<int32_t> rowMajor(const std::vector<ChnopsCounts>& candidates) {
  std::vector<int32_t> rows;
  for (const ChnopsCounts& counts : candidates) rows.insert(rows.end(), counts.begin(), counts.end());
  return rows;
}

}  // namespace testing
}  // namespace sumforms
