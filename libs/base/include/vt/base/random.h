#pragma once
// The system random source (keys, nonces, ids) and the start values of the
// per-connection counters (file-transfer ids, clipboard-sync sequence numbers).
#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace vt::base {

// Fills `out` from the system random source. False when the source failed
// (the contents of `out` are then unspecified).
[[nodiscard]] bool fill_random(std::span<uint8_t> out);

// Four random bytes, or none when the source failed.
std::optional<std::array<uint8_t, 4>> random_bytes4();

// A counter start in 1..=0x7FFFFFFF: four bytes read big-endian, modulo
// 0x7FFFFFFF, plus one. Without random bytes the process id XOR 0x5A5A5A5A
// takes their place.
uint32_t counter_start_from(std::optional<std::array<uint8_t, 4>> bytes, uint32_t process_id);

// `counter_start_from` with the system random source and this process's id.
uint32_t random_counter_start();

}  // namespace vt::base
