#pragma once
// The command line of `vantrel`: the `Options` record, its reader and the
// vocabulary of every option. All texts here are English and independent of
// the window's language.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vt/media/probe.h"

namespace vt::app {

// "--decode-limit WxH[@FPS]": passed unchanged into the host session's stream
// preferences; fps 0 means no frame rate was given.
struct DecodeLimit {
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t fps = 0;
  bool operator==(const DecodeLimit&) const = default;
};

// "--decoder": the media library's own choice.
using DecoderChoice = media::DecoderChoice;

// Built once by parse_args; nothing changes it afterwards. Texts and paths
// hold the argument exactly as typed.
struct Options {
  std::optional<uint64_t> expect_frames;
  std::optional<std::string> connect;
  std::optional<std::filesystem::path> save;
  std::optional<std::filesystem::path> expect_image;
  std::optional<std::string> name;
  std::optional<std::filesystem::path> store;
  std::optional<std::string> lang;
  std::optional<std::string> vnc;
  std::optional<std::string> password;
  std::optional<std::string> user;
  std::optional<std::string> expect_name;
  std::optional<std::string> link;  // the raw text of a launch link
  std::optional<std::string> clipboard;
  std::optional<std::filesystem::path> clipboard_image;
  std::optional<std::filesystem::path> send_file;
  std::optional<std::filesystem::path> files;
  std::optional<DecodeLimit> decode_limit;
  uint64_t seconds = 10;
  double min_psnr = 30.0;
  bool headless = false;
  bool four20 = false;
  bool ephemeral = false;
  bool fullscreen = false;
  bool view_only = false;
  bool expect_pattern = false;
  bool send_input = false;
  bool discover = false;
  bool demo = false;
  bool demo_editor = false;
  bool expect_echo = false;
  bool expect_file_sent = false;
  bool expect_file_received = false;
  bool audio = false;
  bool expect_audio = false;
  DecoderChoice decoder = DecoderChoice::Auto;
};

// The arguments without argument 0. Either the whole record or the error
// text; the empty error text means help was asked for ("--help", "-h").
// Arguments are byte strings as the system gave them: one that is not valid
// UTF-8 is refused as "unknown argument" with its repaired text (U+FFFD).
std::expected<Options, std::string> parse_args(std::span<const std::string> args);

// Takes the value following option `option` at `index` (advancing it), or the
// error "{option} needs a value" when no argument is left.
std::expected<std::string, std::string> next_arg_string(std::span<const std::string> args, std::size_t& index,
                                                        std::string_view option);

// "HOST[:PORT]" of "--vnc" and "--connect": false when a port is written but
// is none (not 0 to 65535 in decimal with an optional "+", or empty), as a
// launch link refuses it; the readers of the modes would take their default
// port without a word. A bare IPv6 address (two or more colons, no brackets)
// has no port.
bool port_valid_where_given(std::string_view text);

// Value conversions of the command line (nullopt when the text doesn't convert).
std::optional<uint64_t> parse_unsigned_decimal(std::string_view text, uint64_t max);
std::optional<double> parse_decimal_float(std::string_view text);
std::optional<DecoderChoice> parse_decoder_choice(std::string_view text);
std::optional<DecodeLimit> parse_decode_limit(std::string_view text);

}  // namespace vt::app
