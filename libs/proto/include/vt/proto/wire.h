#pragma once
// Big-endian reading and writing of Selka byte strings.
//
// `WireReader` is a read position over one received byte string. Each read
// either returns a value and advances, or returns nothing and leaves the
// position where it was, so a decoder can try an optional trailing field and
// carry on. It never reads past the end. `WireWriter` appends to a growable
// byte string.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vt::proto {

using Bytes = std::vector<uint8_t>;
using Key16 = std::array<uint8_t, 16>;
using Key32 = std::array<uint8_t, 32>;

class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> bytes, std::size_t offset = 0)
      : bytes_(bytes), offset_(offset < bytes.size() ? offset : bytes.size()) {}

  std::optional<uint8_t> read_u8() {
    if (remaining() < 1) return std::nullopt;
    return bytes_[offset_++];
  }
  std::optional<uint16_t> read_u16() { return read_be<uint16_t>(); }
  std::optional<uint32_t> read_u32() { return read_be<uint32_t>(); }
  std::optional<uint64_t> read_u64() { return read_be<uint64_t>(); }
  std::optional<Key16> read_key16() { return read_array<16>(); }
  std::optional<Key32> read_key32() { return read_array<32>(); }

  // `n` raw bytes, viewed in place.
  std::optional<std::span<const uint8_t>> take_bytes(std::size_t n) {
    if (remaining() < n) return std::nullopt;
    auto s = bytes_.subspan(offset_, n);
    offset_ += n;
    return s;
  }

  // Every remaining byte (possibly none).
  std::span<const uint8_t> read_rest() {
    auto s = bytes_.subspan(offset_);
    offset_ = bytes_.size();
    return s;
  }

  std::size_t offset() const { return offset_; }
  std::size_t remaining() const { return bytes_.size() - offset_; }

 private:
  template <typename T>
  std::optional<T> read_be() {
    if (remaining() < sizeof(T)) return std::nullopt;
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | bytes_[offset_ + i]);
    offset_ += sizeof(T);
    return v;
  }
  template <std::size_t N>
  std::optional<std::array<uint8_t, N>> read_array() {
    if (remaining() < N) return std::nullopt;
    std::array<uint8_t, N> a{};
    for (std::size_t i = 0; i < N; ++i) a[i] = bytes_[offset_ + i];
    offset_ += N;
    return a;
  }

  std::span<const uint8_t> bytes_;
  std::size_t offset_;
};

class WireWriter {
 public:
  WireWriter() = default;
  explicit WireWriter(std::size_t reserve) { out_.reserve(reserve); }
  // Writes into `reuse` from its start, keeping its storage.
  explicit WireWriter(Bytes&& reuse) : out_(std::move(reuse)) { out_.clear(); }

  WireWriter& put_u8(uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  WireWriter& put_u16(uint16_t v) { return put_be(v); }
  WireWriter& put_u32(uint32_t v) { return put_be(v); }
  WireWriter& put_u64(uint64_t v) { return put_be(v); }
  WireWriter& put_bytes(std::span<const uint8_t> b) { return append(b.data(), b.size()); }
  WireWriter& put_bytes(std::string_view s) { return append(s.data(), s.size()); }

  const Bytes& bytes() const { return out_; }
  Bytes take() { return std::move(out_); }
  std::size_t size() const { return out_.size(); }

 private:
  template <typename T>
  WireWriter& put_be(T v) {
    for (int i = static_cast<int>(sizeof(T)) - 1; i >= 0; --i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  // resize + memcpy rather than vector::insert: g++ 12 at -O3 reports a
  // false stringop-overflow for range inserts into a reserved, empty vector.
  WireWriter& append(const void* data, std::size_t n) {
    if (n == 0) return *this;
    const std::size_t at = out_.size();
    out_.resize(at + n);
    std::memcpy(out_.data() + at, data, n);
    return *this;
  }
  Bytes out_;
};

}  // namespace vt::proto
