/*
 * Unsigned integers of any size held as 32-bit limbs, least significant limb first; bytes come in
 * and go out big-endian. `bigint_modpow` works in Montgomery form with R = 2^(32k) over the
 * trimmed odd modulus of k limbs. It derives R^2 mod m by doubling, reduces the base bit by bit,
 * and converts both operands into Montgomery form. It then runs left-to-right square-and-multiply
 * over the exponent's bits and multiplies by plain 1 to leave Montgomery form.
 */
#include "vt/rfb/auth/bigint.h"

namespace vt::rfb::auth {
namespace {

// Drops high zero limbs, so zero becomes an empty vector and the `m == BigInt{1}` test below can
// compare exactly.
void trim(BigInt& v) {
  while (!v.empty() && v.back() == 0) v.pop_back();
}

// a >= b, both k limbs.
bool not_below(const uint32_t* a, const uint32_t* b, std::size_t k) {
  for (std::size_t i = k; i-- > 0;) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return true;
}

// a -= b over k limbs (wrapping).
void sub_in_place(uint32_t* a, const uint32_t* b, std::size_t k) {
  uint64_t borrow = 0;
  for (std::size_t i = 0; i < k; ++i) {
    // On underflow the 64-bit difference wraps to a value with bit 32 set, which becomes the next
    // borrow.
    uint64_t d = uint64_t{a[i]} - b[i] - borrow;
    a[i] = static_cast<uint32_t>(d);
    borrow = (d >> 32) & 1;
  }
}

// k limbs holding 1.
BigInt bigint_one_limbs(std::size_t k) {
  BigInt v(k, 0);
  if (k > 0) v[0] = 1;
  return v;
}

// x = 2x mod m, x held in k limbs and below m.
void bigint_double_mod(BigInt& x, const BigInt& m) {
  const std::size_t k = m.size();
  uint32_t carry = 0;
  for (std::size_t i = 0; i < k; ++i) {
    uint32_t next = x[i] >> 31;
    x[i] = (x[i] << 1) | carry;
    carry = next;
  }
  // A carry out of the top limb means 2x reached R > m; since x < m, 2x < 2m, so one wrapping
  // subtraction gives 2x - m.
  if (carry != 0 || not_below(x.data(), m.data(), k)) sub_in_place(x.data(), m.data(), k);
}

// a x b x R^-1 mod m, all k limbs; `m_inv` is -m^-1 mod 2^32.
BigInt bigint_mont_mul(const BigInt& a, const BigInt& b, const BigInt& m, uint32_t m_inv) {
  const std::size_t k = m.size();
  std::vector<uint32_t> t(k + 2, 0);
  for (std::size_t i = 0; i < k; ++i) {
    uint64_t carry = 0;
    const uint64_t bi = b[i];
    for (std::size_t j = 0; j < k; ++j) {
      uint64_t s = uint64_t{t[j]} + uint64_t{a[j]} * bi + carry;
      t[j] = static_cast<uint32_t>(s);
      carry = s >> 32;
    }
    uint64_t s = uint64_t{t[k]} + carry;
    t[k] = static_cast<uint32_t>(s);
    t[k + 1] += static_cast<uint32_t>(s >> 32);

    // u makes the lowest limb of t + u*m zero, because m_inv is -m^-1 mod 2^32.
    const uint64_t u = static_cast<uint32_t>(t[0] * m_inv);
    carry = 0;
    for (std::size_t j = 0; j < k; ++j) {
      uint64_t s2 = uint64_t{t[j]} + u * m[j] + carry;
      t[j] = static_cast<uint32_t>(s2);
      carry = s2 >> 32;
    }
    s = uint64_t{t[k]} + carry;
    t[k] = static_cast<uint32_t>(s);
    t[k + 1] += static_cast<uint32_t>(s >> 32);
    // Divide by 2^32: the lowest limb is now 0.
    for (std::size_t j = 0; j + 1 < k + 2; ++j) t[j] = t[j + 1];
    t[k + 1] = 0;
  }
  BigInt r(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(k));
  // With both inputs below m the result is below 2m, so at most one subtraction brings it under m.
  if (t[k] != 0 || not_below(r.data(), m.data(), k)) sub_in_place(r.data(), m.data(), k);
  return r;
}

}  // namespace

BigInt bigint_from_bytes(std::span<const uint8_t> bytes) {
  BigInt v((bytes.size() + 3) / 4, 0);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    uint8_t b = bytes[bytes.size() - 1 - i];
    v[i / 4] |= uint32_t{b} << (8 * (i % 4));
  }
  trim(v);
  return v;
}

std::vector<uint8_t> bigint_to_bytes(const BigInt& value, std::size_t length) {
  std::vector<uint8_t> out(length, 0);
  // Bytes beyond `length` are cut off; a shorter value gets leading zeros.
  for (std::size_t i = 0; i < length && i / 4 < value.size(); ++i)
    out[length - 1 - i] = static_cast<uint8_t>(value[i / 4] >> (8 * (i % 4)));
  return out;
}

std::optional<BigInt> bigint_modpow(const BigInt& base, const BigInt& exponent, const BigInt& modulus_in) {
  BigInt m = modulus_in;
  trim(m);
  // Montgomery reduction needs an odd modulus; a zero or even one gives nullopt.
  if (m.empty() || (m[0] & 1) == 0) return std::nullopt;
  const std::size_t k = m.size();

  // Newton iteration for m0^-1 mod 2^32 (each round doubles the correct bits).
  uint32_t inv = m[0];
  // An odd m0 is its own inverse mod 8, and each round doubles the correct bits: 3, 6, 12, 24, 48
  // ≥ 32. For m0 = 3, the first round gives 3 x (2 - 9) = -21, and 3 x -21 = -63 ≡ 1 mod 64.
  for (int i = 0; i < 5; ++i) inv *= 2 - m[0] * inv;
  const uint32_t m_inv = static_cast<uint32_t>(0u - inv);

  // R^2 mod m by doubling 1 (2 x 32k) times.
  BigInt r2 = bigint_one_limbs(k);
  if (!not_below(m.data(), r2.data(), k) || m == BigInt{1}) r2.assign(k, 0);  // modulus 1: everything is 0
  for (std::size_t i = 0; i < 64 * k; ++i) bigint_double_mod(r2, m);

  BigInt one = bigint_one_limbs(k);
  // acc starts as R mod m, the Montgomery form of 1, so exponent zero yields 1 (0 for modulus 1).
  BigInt acc = bigint_mont_mul(one, r2, m, m_inv);

  // The base reduced modulo m, bit by bit from the top.
  BigInt reduced(k, 0);
  BigInt b = base;
  trim(b);
  // Works for a base of any length, also wider than m: each step sets reduced = 2 x reduced + bit
  // mod m; an empty base stays 0.
  for (std::size_t bit = b.size() * 32; bit-- > 0;) {
    bigint_double_mod(reduced, m);
    if ((b[bit / 32] >> (bit % 32)) & 1) {
      uint64_t carry = 1;
      for (std::size_t i = 0; i < k && carry; ++i) {
        uint64_t s = uint64_t{reduced[i]} + carry;
        reduced[i] = static_cast<uint32_t>(s);
        carry = s >> 32;
      }
      if (carry != 0 || not_below(reduced.data(), m.data(), k)) sub_in_place(reduced.data(), m.data(), k);
    }
  }
  BigInt mont_base = bigint_mont_mul(reduced, r2, m, m_inv);

  BigInt e = exponent;
  trim(e);
  for (std::size_t bit = e.size() * 32; bit-- > 0;) {
    acc = bigint_mont_mul(acc, acc, m, m_inv);
    if ((e[bit / 32] >> (bit % 32)) & 1) acc = bigint_mont_mul(acc, mont_base, m, m_inv);
  }
  BigInt result = bigint_mont_mul(acc, one, m, m_inv);
  trim(result);
  return result;
}

}  // namespace vt::rfb::auth
