#include "vt/stream_fixtures/annex_b.h"

namespace vt::fixtures {
namespace {

// The offsets of the two-byte NAL headers after each 00 00 01.
std::vector<std::size_t> nal_headers(std::span<const uint8_t> b) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i + 3 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      if (i + 4 < b.size()) out.push_back(i + 3);
      i += 3;
    }
  }
  return out;
}

}  // namespace

int hevc_nal_type(std::span<const uint8_t> nal) { return nal.empty() ? -1 : (nal[0] >> 1) & 0x3F; }

std::vector<proto::Bytes> split_annex_b(std::span<const uint8_t> s) {
  std::vector<proto::Bytes> out;
  auto find_start = [&](std::size_t from) {
    for (std::size_t k = from; k + 3 <= s.size(); ++k) {
      if (s[k] == 0 && s[k + 1] == 0 && s[k + 2] == 1) return k;
    }
    return s.size();
  };
  std::size_t i = find_start(0);
  while (i < s.size()) {
    const std::size_t begin = i + 3;
    const std::size_t next = find_start(begin);
    std::size_t end = next;
    while (end > begin && s[end - 1] == 0) --end;  // the next start code's zero_byte, trailing zeros
    out.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(begin), s.begin() + static_cast<std::ptrdiff_t>(end));
    i = next;
  }
  return out;
}

std::vector<proto::Bytes> split_access_units(std::span<const uint8_t> b) {
  const auto headers = nal_headers(b);
  std::vector<proto::Bytes> aus;
  std::size_t au_start = 0;
  bool have_vcl = false;
  for (std::size_t h : headers) {
    std::size_t start = h - 3;  // the start code, with the zero byte of a 4-byte one
    if (start > 0 && b[start - 1] == 0) --start;
    const int type = (b[h] >> 1) & 0x3F;
    const bool vcl = type < 32;
    const bool first_slice = vcl && h + 2 < b.size() && (b[h + 2] & 0x80) != 0;
    // A new picture begins with its first slice, or with a parameter set, a
    // delimiter or a prefix SEI in front of it.
    const bool starts_au = vcl ? first_slice : (type <= 35 || type == 39 || (type >= 41 && type <= 44));
    if (have_vcl && starts_au) {
      aus.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(au_start), b.begin() + static_cast<std::ptrdiff_t>(start));
      au_start = start;
      have_vcl = false;
    }
    if (vcl) have_vcl = true;
  }
  if (au_start < b.size()) aus.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(au_start), b.end());
  return aus;
}

}  // namespace vt::fixtures
