#pragma once
// The two sign-in answers of the RFB client: VNC Authentication (security type
// 2, DES challenge and response) and Apple Remote Desktop (type 30,
// Diffie-Hellman whose shared secret keys AES-128 over the user name and
// password). DES, MD5 and AES-128 come from OpenSSL.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vt/rfb/error.h"

namespace vt::rfb::auth {

// The primitives, as OpenSSL provides them (ECB over whole blocks, no padding;
// an input that is not a whole number of blocks gives an empty result).
std::vector<uint8_t> des_ecb_encrypt(std::span<const uint8_t, 8> key, std::span<const uint8_t> input);
std::vector<uint8_t> aes128_ecb_encrypt(std::span<const uint8_t, 16> key, std::span<const uint8_t> input);
std::array<uint8_t, 16> md5(std::span<const uint8_t> input);

// The DES key made from a password: its first 8 UTF-8 bytes (0-padded), each
// with its bit order reversed.
std::array<uint8_t, 8> vnc_des_key(std::string_view password);

// The 16-byte response to a VNC Authentication challenge.
std::array<uint8_t, 16> vnc_auth_response(std::string_view password, std::span<const uint8_t, 16> challenge);

// The Diffie-Hellman parameters a server sends for Apple Remote Desktop.
struct ArdParams {
  uint16_t generator = 0;
  std::vector<uint8_t> prime;       // n bytes, big-endian
  std::vector<uint8_t> server_key;  // n bytes, big-endian
};

// 128 bytes of AES-encrypted credentials, then our public key as n bytes.
// `private_value` (n bytes, big-endian) is for tests; without it a fresh
// random value is drawn.
std::expected<std::vector<uint8_t>, RfbError> ard_auth_response(
    const ArdParams& params, std::string_view username, std::string_view password,
    std::optional<std::span<const uint8_t>> private_value = std::nullopt);

// `count` bytes from the system random source, or AuthFailed
// "no system random number generator".
std::expected<std::vector<uint8_t>, RfbError> random_bytes(std::size_t count);

// Copies `text` and a 0 byte into the 128-byte credential block at `offset` (0
// or 64); AuthFailed "credentials too long" for 64 bytes or more.
std::expected<void, RfbError> put_credential_field(std::string_view text, std::span<uint8_t, 128> block,
                                                   std::size_t offset);

}  // namespace vt::rfb::auth
