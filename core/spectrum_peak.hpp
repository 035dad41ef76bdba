// One point of a peak list: a centroided peak, or a sample of a profile.
#pragma once

namespace sumforms {

struct SpectrumPeak {
  double mz;
  double intensity;
};

}  // namespace sumforms
