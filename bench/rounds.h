#pragma once
// Figures from alternating measurement rounds: on a shared machine a busy spell then falls on every
// side being compared, and the median of each side's rounds ignores it.
#include <algorithm>
#include <vector>

namespace bench {

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace bench
