#pragma once
// Hex helpers for the crypto tests' published and computed vectors.
#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vt::crypto::testing {

std::vector<uint8_t> unhex(std::string_view hex);
std::string hex(std::span<const uint8_t> bytes);

template <std::size_t N>
std::array<uint8_t, N> unhex_array(std::string_view h) {
  auto v = unhex(h);
  if (v.size() != N) throw std::invalid_argument("hex vector has the wrong length");
  std::array<uint8_t, N> a{};
  std::copy(v.begin(), v.end(), a.begin());
  return a;
}

}  // namespace vt::crypto::testing
