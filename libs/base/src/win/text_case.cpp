// Full case mappings on Windows. The system's national-language support maps each
// character by the invariant locale's linguistic casing, Unicode's one-to-one
// (simple) mappings; what the full rules add to those is done here first: a
// character whose full mapping has several characters is replaced by them, and
// a final capital sigma becomes "ς". The replacements are already in the target
// case, so the system's mapping leaves them as they are.
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "../text_case_system.h"
#include "vt/base/utf8.h"

namespace vt::base::detail {

namespace {

// Unicode's unconditional full upper-case mappings where they differ from the
// simple ones (SpecialCasing.txt): the character, then its one to three
// characters. Sorted by the first.
struct FullMapping {
  char16_t from;
  std::array<char16_t, 3> to;
};
constexpr FullMapping kFullUppercase[] = {
    {0x00DF, {0x0053, 0x0053}}, {0x0149, {0x02BC, 0x004E}}, {0x01F0, {0x004A, 0x030C}},
    {0x0390, {0x0399, 0x0308, 0x0301}}, {0x03B0, {0x03A5, 0x0308, 0x0301}}, {0x0587, {0x0535, 0x0552}},
    {0x1E96, {0x0048, 0x0331}}, {0x1E97, {0x0054, 0x0308}}, {0x1E98, {0x0057, 0x030A}},
    {0x1E99, {0x0059, 0x030A}}, {0x1E9A, {0x0041, 0x02BE}}, {0x1F50, {0x03A5, 0x0313}},
    {0x1F52, {0x03A5, 0x0313, 0x0300}}, {0x1F54, {0x03A5, 0x0313, 0x0301}}, {0x1F56, {0x03A5, 0x0313, 0x0342}},
    {0x1F80, {0x1F08, 0x0399}}, {0x1F81, {0x1F09, 0x0399}}, {0x1F82, {0x1F0A, 0x0399}},
    {0x1F83, {0x1F0B, 0x0399}}, {0x1F84, {0x1F0C, 0x0399}}, {0x1F85, {0x1F0D, 0x0399}},
    {0x1F86, {0x1F0E, 0x0399}}, {0x1F87, {0x1F0F, 0x0399}}, {0x1F88, {0x1F08, 0x0399}},
    {0x1F89, {0x1F09, 0x0399}}, {0x1F8A, {0x1F0A, 0x0399}}, {0x1F8B, {0x1F0B, 0x0399}},
    {0x1F8C, {0x1F0C, 0x0399}}, {0x1F8D, {0x1F0D, 0x0399}}, {0x1F8E, {0x1F0E, 0x0399}},
    {0x1F8F, {0x1F0F, 0x0399}}, {0x1F90, {0x1F28, 0x0399}}, {0x1F91, {0x1F29, 0x0399}},
    {0x1F92, {0x1F2A, 0x0399}}, {0x1F93, {0x1F2B, 0x0399}}, {0x1F94, {0x1F2C, 0x0399}},
    {0x1F95, {0x1F2D, 0x0399}}, {0x1F96, {0x1F2E, 0x0399}}, {0x1F97, {0x1F2F, 0x0399}},
    {0x1F98, {0x1F28, 0x0399}}, {0x1F99, {0x1F29, 0x0399}}, {0x1F9A, {0x1F2A, 0x0399}},
    {0x1F9B, {0x1F2B, 0x0399}}, {0x1F9C, {0x1F2C, 0x0399}}, {0x1F9D, {0x1F2D, 0x0399}},
    {0x1F9E, {0x1F2E, 0x0399}}, {0x1F9F, {0x1F2F, 0x0399}}, {0x1FA0, {0x1F68, 0x0399}},
    {0x1FA1, {0x1F69, 0x0399}}, {0x1FA2, {0x1F6A, 0x0399}}, {0x1FA3, {0x1F6B, 0x0399}},
    {0x1FA4, {0x1F6C, 0x0399}}, {0x1FA5, {0x1F6D, 0x0399}}, {0x1FA6, {0x1F6E, 0x0399}},
    {0x1FA7, {0x1F6F, 0x0399}}, {0x1FA8, {0x1F68, 0x0399}}, {0x1FA9, {0x1F69, 0x0399}},
    {0x1FAA, {0x1F6A, 0x0399}}, {0x1FAB, {0x1F6B, 0x0399}}, {0x1FAC, {0x1F6C, 0x0399}},
    {0x1FAD, {0x1F6D, 0x0399}}, {0x1FAE, {0x1F6E, 0x0399}}, {0x1FAF, {0x1F6F, 0x0399}},
    {0x1FB2, {0x1FBA, 0x0399}}, {0x1FB3, {0x0391, 0x0399}}, {0x1FB4, {0x0386, 0x0399}},
    {0x1FB6, {0x0391, 0x0342}}, {0x1FB7, {0x0391, 0x0342, 0x0399}}, {0x1FBC, {0x0391, 0x0399}},
    {0x1FC2, {0x1FCA, 0x0399}}, {0x1FC3, {0x0397, 0x0399}}, {0x1FC4, {0x0389, 0x0399}},
    {0x1FC6, {0x0397, 0x0342}}, {0x1FC7, {0x0397, 0x0342, 0x0399}}, {0x1FCC, {0x0397, 0x0399}},
    {0x1FD2, {0x0399, 0x0308, 0x0300}}, {0x1FD3, {0x0399, 0x0308, 0x0301}}, {0x1FD6, {0x0399, 0x0342}},
    {0x1FD7, {0x0399, 0x0308, 0x0342}}, {0x1FE2, {0x03A5, 0x0308, 0x0300}}, {0x1FE3, {0x03A5, 0x0308, 0x0301}},
    {0x1FE4, {0x03A1, 0x0313}}, {0x1FE6, {0x03A5, 0x0342}}, {0x1FE7, {0x03A5, 0x0308, 0x0342}},
    {0x1FF2, {0x1FFA, 0x0399}}, {0x1FF3, {0x03A9, 0x0399}}, {0x1FF4, {0x038F, 0x0399}},
    {0x1FF6, {0x03A9, 0x0342}}, {0x1FF7, {0x03A9, 0x0342, 0x0399}}, {0x1FFC, {0x03A9, 0x0399}},
    {0xFB00, {0x0046, 0x0046}}, {0xFB01, {0x0046, 0x0049}}, {0xFB02, {0x0046, 0x004C}},
    {0xFB03, {0x0046, 0x0046, 0x0049}}, {0xFB04, {0x0046, 0x0046, 0x004C}}, {0xFB05, {0x0053, 0x0054}},
    {0xFB06, {0x0053, 0x0054}}, {0xFB13, {0x0544, 0x0546}}, {0xFB14, {0x0544, 0x0535}},
    {0xFB15, {0x0544, 0x053B}}, {0xFB16, {0x054E, 0x0546}}, {0xFB17, {0x0544, 0x053D}},
};

// The one full lower-case mapping that has several characters: "İ" (U+0130)
// to "i" and a combining dot above.
constexpr char16_t kCapitalIWithDot = 0x0130;
constexpr char16_t kCapitalSigma = 0x03A3, kFinalSigma = 0x03C2;

// Characters the final-sigma rule looks through besides the marks and
// modifiers the system reports: Unicode's Case_Ignorable apostrophes, full
// stops, colons and format characters.
constexpr std::pair<char16_t, char16_t> kCaseIgnorableRanges[] = {
    {0x0027, 0x0027}, {0x002E, 0x002E}, {0x003A, 0x003A}, {0x00AD, 0x00AD}, {0x00B7, 0x00B7}, {0x0387, 0x0387},
    {0x055F, 0x055F}, {0x05F4, 0x05F4}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD}, {0x070F, 0x070F},
    {0x0890, 0x0891}, {0x08E2, 0x08E2}, {0x180E, 0x180E}, {0x200B, 0x200F}, {0x2018, 0x2019}, {0x2024, 0x2024},
    {0x2027, 0x2027}, {0x202A, 0x202E}, {0x2060, 0x2064}, {0x2066, 0x206F}, {0xFE13, 0xFE13}, {0xFE52, 0xFE52},
    {0xFE55, 0xFE55}, {0xFEFF, 0xFEFF}, {0xFF07, 0xFF07}, {0xFF0E, 0xFF0E}, {0xFF1A, 0xFF1A}, {0xFFF9, 0xFFFB},
};

// UTF-8 to UTF-16; invalid input becomes U+FFFD first, as on Linux.
std::wstring to_utf16(std::string_view text) {
  const std::string valid = utf8_lossy(capped(text));
  if (valid.empty()) return {};
  const int size = static_cast<int>(valid.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, valid.data(), size, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  const int written = ::MultiByteToWideChar(CP_UTF8, 0, valid.data(), size, out.data(), n);
  out.resize(static_cast<std::size_t>(std::max(written, 0)));
  return out;
}

std::string to_utf8(const std::wstring& units) {
  if (units.empty()) return {};
  const int size = static_cast<int>(units.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, units.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  const int written = ::WideCharToMultiByte(CP_UTF8, 0, units.data(), size, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(std::max(written, 0)));
  return out;
}

// `units` mapped by the invariant locale's linguistic casing (`how`:
// LCMAP_LOWERCASE or LCMAP_UPPERCASE). Should the system refuse, the text
// stays as it is: a name compares or shows unchanged rather than vanishing.
std::wstring system_mapped(const std::wstring& units, DWORD how) {
  if (units.empty()) return units;
  const DWORD flags = how | LCMAP_LINGUISTIC_CASING;
  const int size = static_cast<int>(units.size());
  const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, flags, units.data(), size, nullptr, 0, nullptr, nullptr, 0);
  if (n <= 0) return units;
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  const int written =
      ::LCMapStringEx(LOCALE_NAME_INVARIANT, flags, units.data(), size, out.data(), n, nullptr, nullptr, 0);
  if (written <= 0) return units;
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// What the final-sigma rule needs to know of each UTF-16 unit of a text.
enum class CaseKind : uint8_t { Other, Cased, Ignorable };

std::vector<CaseKind> case_kinds(const std::wstring& units) {
  std::vector<WORD> type1(units.size()), type3(units.size());
  const int size = static_cast<int>(units.size());
  if (!::GetStringTypeW(CT_CTYPE1, units.data(), size, type1.data()) ||
      !::GetStringTypeW(CT_CTYPE3, units.data(), size, type3.data())) {
    type1.assign(units.size(), 0);
    type3.assign(units.size(), 0);
  }
  std::vector<CaseKind> kinds(units.size(), CaseKind::Other);
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = static_cast<char16_t>(units[i]);
    const bool listed = std::any_of(std::begin(kCaseIgnorableRanges), std::end(kCaseIgnorableRanges),
                                    [u](const auto& r) { return u >= r.first && u <= r.second; });
    if (listed || (type3[i] & (C3_NONSPACING | C3_DIACRITIC)) != 0) {
      kinds[i] = CaseKind::Ignorable;
    } else if ((type1[i] & (C1_UPPER | C1_LOWER)) != 0) {
      kinds[i] = CaseKind::Cased;
    }
  }
  return kinds;
}

// Whether the nearest unit before (`step` -1) or after (+1) `i` that is not
// case-ignorable is a cased letter.
bool cased_beside(const std::vector<CaseKind>& kinds, std::size_t i, int step) {
  for (std::ptrdiff_t j = static_cast<std::ptrdiff_t>(i) + step; j >= 0 && j < std::ssize(kinds); j += step) {
    const CaseKind k = kinds[static_cast<std::size_t>(j)];
    if (k != CaseKind::Ignorable) return k == CaseKind::Cased;
  }
  return false;
}

}  // namespace

std::string system_lowercase(std::string_view text) {
  const std::wstring units = to_utf16(text);
  std::wstring expanded;
  expanded.reserve(units.size());
  for (wchar_t u : units) {
    if (u == kCapitalIWithDot) {
      expanded += L'i';
      expanded += static_cast<wchar_t>(0x0307);
    } else {
      expanded += u;
    }
  }
  // A capital sigma that ends a word (a cased letter before it, none after it,
  // looking through case-ignorable characters) becomes the final form.
  if (expanded.find(static_cast<wchar_t>(kCapitalSigma)) != std::wstring::npos) {
    const auto kinds = case_kinds(expanded);
    for (std::size_t i = 0; i < expanded.size(); ++i) {
      if (expanded[i] == kCapitalSigma && cased_beside(kinds, i, -1) && !cased_beside(kinds, i, 1)) {
        expanded[i] = static_cast<wchar_t>(kFinalSigma);
      }
    }
  }
  return to_utf8(system_mapped(expanded, LCMAP_LOWERCASE));
}

std::string system_uppercase(std::string_view text) {
  const std::wstring units = to_utf16(text);
  std::wstring expanded;
  expanded.reserve(units.size());
  for (wchar_t u : units) {
    const auto* m = std::lower_bound(std::begin(kFullUppercase), std::end(kFullUppercase), static_cast<char16_t>(u),
                                     [](const FullMapping& f, char16_t c) { return f.from < c; });
    if (m == std::end(kFullUppercase) || m->from != u) {
      expanded += u;
      continue;
    }
    for (char16_t c : m->to) {
      if (c != 0) expanded += static_cast<wchar_t>(c);
    }
  }
  return to_utf8(system_mapped(expanded, LCMAP_UPPERCASE));
}

}  // namespace vt::base::detail
