/*
 * Turns the program's arguments into Options, reading them left to right. It tries plain flags
 * first, then options that take a text or a path, then options whose value converts (numbers, a
 * decoder choice, a decode limit), and finally a launch link. Each failure returns the error text
 * the caller shows, and --help returns an empty error. Checks between options run only after every
 * argument is read, so their order on the command line does not matter.
 */
#include "command_line/options.h"

#include <cstdlib>
#include <limits>

#include "vt/base/utf8.h"
#include "vt/store/launch_url.h"

namespace vt::app {
namespace {

using Result = std::expected<Options, std::string>;

// Only A to Z are folded; bytes outside ASCII must match exactly.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The error of an argument that is no option and no launch link.
std::string unknown_argument(std::string_view arg) { return "unknown argument " + base::utf8_lossy(arg); }

}  // namespace

// Examples: a bracketed address followed by ":5900" checks "5900"; a bracketed address alone, or a
// name with no colon, passes; text with two or more colons and no brackets counts as a bare IPv6
// address and passes; "name:x" fails. Surrounding Unicode space is trimmed first.
bool port_valid_where_given(std::string_view text) {
  text = base::trim_unicode_space(text);
  if (text.starts_with('[')) {
    if (auto close = text.find(']'); close != std::string_view::npos) {
      // After ']', only a colon starts a port; anything else after the bracket passes here.
      if (close + 1 < text.size() && text[close + 1] == ':') return store::parse_port(text.substr(close + 2)).has_value();
      return true;
    }
  }
  auto last = text.rfind(':');
  if (last == std::string_view::npos) return true;
  if (text.substr(0, last).find(':') != std::string_view::npos) return true;  // a bare IPv6 address
  return store::parse_port(text.substr(last + 1)).has_value();
}

// One leading '+' is allowed but no '-'; empty text or a lone '+' fails.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view text, uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    auto digit = static_cast<uint64_t>(c - '0');
    // Overflow is checked before multiplying. Example with max 65535: value 6553 and digit 5 give
    // (65535-5)/10 = 6553, so 65535 passes; digit 6 gives 6552 and fails.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<double> parse_decimal_float(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  // With an optional sign, inf, infinity and nan in any letter case skip the digit checks.
  bool special = ascii_equal_ignoring_case(body, "inf") || ascii_equal_ignoring_case(body, "infinity") ||
                 ascii_equal_ignoring_case(body, "nan");
  if (!special) {
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
      ++i;
      while (i < body.size() && is_digit(body[i])) ++i, ++digits;
    }
    // At least one digit is needed on either side of the point: "5." and ".5" pass, "." fails.
    if (digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
      std::size_t exp_digits = 0;
      while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
      // An exponent needs a digit: "1e" and "1e+" fail.
      if (exp_digits == 0) return std::nullopt;
    }
    // Any trailing character, such as the 'x' of "0x1" or a space, fails the parse.
    if (i != body.size()) return std::nullopt;
  }
  // The syntax is checked; strtod (in the "C" locale the program never leaves)
  // gives the nearest value, infinity past the range, as the syntax allows.
  std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

std::optional<DecoderChoice> parse_decoder_choice(std::string_view text) {
  // Only exact, lowercase matches are accepted.
  if (text == "auto") return DecoderChoice::Auto;
  if (text == "hardware" || text == "hw") return DecoderChoice::Hardware;
  if (text == "software" || text == "sw") return DecoderChoice::Software;
  return std::nullopt;
}

std::optional<DecodeLimit> parse_decode_limit(std::string_view text) {
  std::string_view size = text;
  // Without '@', the frame rate is 0.
  std::string_view fps_text = "0";
  if (auto at = text.find('@'); at != std::string_view::npos) {
    size = text.substr(0, at);
    fps_text = text.substr(at + 1);
  }
  // The first 'x' or 'X' splits the size; "1920x1080@60" gives 1920, 1080 and 60, each checked
  // against its type's maximum, and an empty part after '@' fails.
  auto x = size.find_first_of("xX");
  if (x == std::string_view::npos) return std::nullopt;
  auto width = parse_unsigned_decimal(size.substr(0, x), std::numeric_limits<uint16_t>::max());
  auto height = parse_unsigned_decimal(size.substr(x + 1), std::numeric_limits<uint16_t>::max());
  auto fps = parse_unsigned_decimal(fps_text, std::numeric_limits<uint8_t>::max());
  if (!width || !height || !fps) return std::nullopt;
  return DecodeLimit{static_cast<uint16_t>(*width), static_cast<uint16_t>(*height), static_cast<uint8_t>(*fps)};
}

std::expected<std::string, std::string> next_arg_string(std::span<const std::string> args, std::size_t& index,
                                                        std::string_view option) {
  // On success the index moves past the value; a missing value leaves it at the end.
  if (index >= args.size()) return std::unexpected(std::string(option) + " needs a value");
  const std::string& value = args[index++];
  // A value that is not valid UTF-8 is reported as an unknown argument.
  if (!base::utf8_valid(value)) return std::unexpected(unknown_argument(value));
  return value;
}

std::expected<Options, std::string> parse_args(std::span<const std::string> args) {
  Options o;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i++];
    if (!base::utf8_valid(arg)) return std::unexpected(unknown_argument(arg));

    // Flags.
    struct Flag {
      std::string_view text;
      bool Options::*first;
      bool Options::*second;
    };
    // When the second member is set, it is turned on too: --demo-editor also sets demo, and
    // --expect-audio also sets audio.
    static constexpr Flag kFlags[] = {
        {"--420", &Options::four20, nullptr},
        {"--demo", &Options::demo, nullptr},
        {"--audio", &Options::audio, nullptr},
        {"--headless", &Options::headless, nullptr},
        {"--discover", &Options::discover, nullptr},
        {"--ephemeral", &Options::ephemeral, nullptr},
        {"--view-only", &Options::view_only, nullptr},
        {"--fullscreen", &Options::fullscreen, nullptr},
        {"--send-input", &Options::send_input, nullptr},
        {"--demo-editor", &Options::demo, &Options::demo_editor},
        {"--expect-echo", &Options::expect_echo, nullptr},
        {"--expect-audio", &Options::audio, &Options::expect_audio},
        {"--expect-pattern", &Options::expect_pattern, nullptr},
        {"--expect-file-sent", &Options::expect_file_sent, nullptr},
        {"--expect-file-received", &Options::expect_file_received, nullptr},
    };
    bool matched = false;
    for (const auto& flag : kFlags) {
      if (arg == flag.text) {
        // A repeated flag just sets true again.
        o.*flag.first = true;
        if (flag.second) o.*flag.second = true;
        matched = true;
        break;
      }
    }
    if (matched) continue;
    // An empty error string stands for the help request.
    if (arg == "--help" || arg == "-h") return std::unexpected(std::string());

    // Texts taken as they are.
    struct TextOption {
      std::string_view text;
      std::optional<std::string> Options::*field;
    };
    static constexpr TextOption kTexts[] = {
        {"--vnc", &Options::vnc},           {"--name", &Options::name},
        {"--lang", &Options::lang},         {"--user", &Options::user},
        {"--connect", &Options::connect},   {"--password", &Options::password},
        {"--clipboard", &Options::clipboard}, {"--expect-name", &Options::expect_name},
    };
    struct PathOption {
      std::string_view text;
      std::optional<std::filesystem::path> Options::*field;
    };
    static constexpr PathOption kPaths[] = {
        {"--save", &Options::save},
        {"--store", &Options::store},
        {"--files", &Options::files},
        {"--send-file", &Options::send_file},
        {"--expect-image", &Options::expect_image},
        {"--clipboard-image", &Options::clipboard_image},
    };
    for (const auto& opt : kTexts) {
      if (arg == opt.text) {
        auto value = next_arg_string(args, i, opt.text);
        if (!value) return std::unexpected(value.error());
        // Only --vnc and --connect have their port checked; a bad port gives the usage text.
        if ((opt.text == "--vnc" || opt.text == "--connect") && !port_valid_where_given(*value))
          return std::unexpected(std::string(opt.text) + " HOST[:PORT]");
        // A repeated text or path option keeps its last value.
        o.*opt.field = std::move(*value);
        matched = true;
        break;
      }
    }
    if (matched) continue;
    for (const auto& opt : kPaths) {
      if (arg == opt.text) {
        auto value = next_arg_string(args, i, opt.text);
        if (!value) return std::unexpected(value.error());
        o.*opt.field = base::path_from_utf8(*value);
        matched = true;
        break;
      }
    }
    if (matched) continue;

    // Values that convert, each with its own error text.
    if (arg == "--seconds" || arg == "--expect-frames") {
      auto value = next_arg_string(args, i, arg);
      if (!value) return std::unexpected(value.error());
      // Accepts any value up to the uint64_t maximum, with an optional leading '+'.
      auto n = parse_unsigned_decimal(*value, std::numeric_limits<uint64_t>::max());
      if (!n) return std::unexpected(arg + " N");
      if (arg == "--seconds") {
        o.seconds = *n;
      } else {
        o.expect_frames = *n;
      }
      continue;
    }
    if (arg == "--min-psnr") {
      auto value = next_arg_string(args, i, arg);
      if (!value) return std::unexpected(value.error());
      // Accepts inf and nan as well as decimal forms.
      auto db = parse_decimal_float(*value);
      if (!db) return std::unexpected("--min-psnr DB");
      o.min_psnr = *db;
      continue;
    }
    if (arg == "--decoder") {
      auto value = next_arg_string(args, i, arg);
      if (!value) return std::unexpected(value.error());
      auto choice = parse_decoder_choice(*value);
      if (!choice) return std::unexpected("--decoder auto|hardware|software");
      o.decoder = *choice;
      continue;
    }
    if (arg == "--decode-limit") {
      auto value = next_arg_string(args, i, arg);
      if (!value) return std::unexpected(value.error());
      auto limit = parse_decode_limit(*value);
      if (!limit) return std::unexpected("--decode-limit WxH[@FPS]");
      o.decode_limit = *limit;
      continue;
    }

    // Anything parse_launch_url accepts becomes the link; a later one replaces an earlier one.
    if (store::parse_launch_url(arg)) {
      o.link = arg;
      continue;
    }
    return std::unexpected(unknown_argument(arg));
  }

  // These checks run after all arguments are read, so --clipboard may follow --expect-echo, for
  // example.
  if (o.headless && !o.connect && !o.vnc) return std::unexpected("--headless needs --connect HOST[:PORT] or --vnc HOST[:PORT]");
  if (o.expect_echo && !o.clipboard) return std::unexpected("--expect-echo needs --clipboard TEXT");
  if (o.expect_file_sent && !o.send_file) return std::unexpected("--expect-file-sent needs --send-file PATH");
  // Setting both is rejected whatever their order.
  if (o.connect && o.vnc) return std::unexpected("--connect and --vnc can't go together");
  return o;
}

}  // namespace vt::app
