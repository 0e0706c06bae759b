#pragma once
// What SDL's "disk" audio driver wrote (32-bit float samples, two channels
// interleaved) and the tone it holds.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <span>
#include <string_view>
#include <vector>

namespace vt::app::testing {

// The left channel of disk-driver output where it is not silent.
inline std::vector<float> sounding_left_channel(std::string_view bytes) {
  std::vector<float> samples(bytes.size() / sizeof(float));
  // Nothing new may have been written yet: no copy from (or to) a null pointer.
  if (samples.empty()) return {};
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  std::vector<float> sound;
  for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
    if (std::abs(samples[i]) > 1e-6F) sound.push_back(samples[i]);
  }
  return sound;
}

// The frequency (10 Hz steps from 50 Hz to 4 kHz) with the most energy in a
// mono signal, by the Goertzel filter.
inline double dominant_frequency(std::span<const float> mono, double rate) {
  double best = 0, best_power = -1;
  for (double f = 50; f <= 4000; f += 10) {
    const double coeff = 2 * std::cos(2 * std::numbers::pi * f / rate);
    double s1 = 0, s2 = 0;
    for (float x : mono) {
      const double s = x + coeff * s1 - s2;
      s2 = s1;
      s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    if (power > best_power) best_power = power, best = f;
  }
  return best;
}

}  // namespace vt::app::testing
