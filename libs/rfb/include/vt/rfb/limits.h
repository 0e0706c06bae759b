#pragma once
// Every bound the RFB client applies to what a server sends, in one place.
// A server is untrusted input: each limit keeps one message or rectangle from
// taking unbounded memory or time, and each check against it is an error path
// that ends the connection.
#include <cstddef>
#include <cstdint>

namespace vt::rfb::limits {

// Largest framebuffer side and area we accept from ServerInit, DesktopSize and
// ExtendedDesktopSize: 16384 x 4096 pixels of 4 bytes is 256 MiB, the most one
// viewer should ever allocate for a screen.
inline constexpr uint32_t max_screen_side = 16384;
inline constexpr uint64_t max_screen_pixels = 67'108'864;

// Reason strings (refusal, failed sign-in) and the desktop name are held whole
// in the input buffer before they are read.
inline constexpr uint32_t max_reason_length = 65'536;

// ServerCutText of up to this many bytes is read; longer texts are skipped as
// they arrive (never buffered).
inline constexpr uint32_t max_cut_text = 16 * 1024 * 1024;

// Zlib and ZRLE rectangles are held whole before they are inflated.
inline constexpr uint32_t max_compressed_length = 64 * 1024 * 1024;

// Inflate output grows in steps of at most this much and starts no larger.
inline constexpr std::size_t inflate_step = 4 * 1024 * 1024;

// Cursor images: at most 512 x 512 pixels.
inline constexpr uint32_t max_cursor_side = 512;

// Apple Remote Desktop Diffie-Hellman key length in bytes (modulus and keys).
inline constexpr uint16_t min_ard_key_length = 16;
inline constexpr uint16_t max_ard_key_length = 1024;

// User name and password in the Apple Remote Desktop credential block: each
// sits in a 64-byte half followed by a 0 byte.
inline constexpr std::size_t max_ard_credential = 63;

// ClientFence payload.
inline constexpr std::size_t max_fence_payload = 64;

// Damage list of the framebuffer: more entries collapse into a bounding box.
inline constexpr std::size_t max_damage_rects = 64;

}  // namespace vt::rfb::limits
