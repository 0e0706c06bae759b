#pragma once
// What the media benchmarks share: the --rounds=N flag and the min / median /
// max of per-round figures.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vt::media::bench {

// The value of --rounds=N among the arguments, else `fallback`.
inline int rounds_arg(int argc, char** argv, int fallback) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) return std::max(1, std::atoi(argv[i] + 9));
  }
  return fallback;
}

struct Spread {
  double min, median, max;
};

inline Spread spread(std::vector<double> v) {
  if (v.empty()) return {0, 0, 0};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace vt::media::bench
