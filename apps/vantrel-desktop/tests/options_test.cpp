/*
 * Tests the desktop app's command line at two levels: parse_args on its own, and the built program
 * run as a child process. AcceptedForms pairs each argument list with a predicate on the parsed
 * Options. RefusedForms pairs each list with the exact error text, where an empty text means help
 * was asked for. The usage text must match a golden file byte for byte. The real program must exit
 * with 2 for both errors and help, print the error and then the usage to its error stream, and
 * write nothing to its standard output.
 */
#include "command_line/options.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "command_line/usage.h"
#include "entry/entry.h"
#include "support/vantrel_process.h"

namespace vt::app {
namespace {

using Args = std::vector<std::string>;

// Wraps parse_args so each table row's argument vector can be passed straight in.
std::expected<Options, std::string> parse(Args args) { return parse_args(args); }

// One accepted row: the arguments and a predicate that must hold for the Options they parse to.
struct Accepted {
  Args args;
  std::function<bool(const Options&)> check;
};

// With no arguments the defaults hold: 10 seconds, a PSNR floor of 30, the Auto decoder, no link,
// and choose_mode picks Window. --discover wins over --headless --connect, and a later --connect
// replaces an earlier one. A value that looks like an option, as in "--connect --vnc", is still
// taken as the value. Numbers may carry a leading "+" and leading zeros, and --seconds reaches the
// full uint64_t range. Decoder names and "x" or "X" in --decode-limit are matched as shown, and
// --min-psnr takes decimal, exponent, infinity and NaN spellings.
TEST(ParseArgs, AcceptedForms) {
  const Accepted cases[] = {
      {{}, [](const Options& o) { return o.seconds == 10 && o.min_psnr == 30.0 && !o.headless && !o.link &&
                                         o.decoder == DecoderChoice::Auto && choose_mode(o) == Mode::Window; }},
      {{"--headless", "--vnc", "host"}, [](const Options& o) { return choose_mode(o) == Mode::HeadlessVnc; }},
      {{"--headless", "--connect", "host"}, [](const Options& o) { return choose_mode(o) == Mode::HeadlessHost; }},
      {{"--discover", "--headless", "--connect", "host"},
       [](const Options& o) { return choose_mode(o) == Mode::DiscoveryProbe; }},
      {{"--connect", "a", "--connect", "b"}, [](const Options& o) { return o.connect == "b"; }},
      {{"--connect", "--vnc"}, [](const Options& o) { return o.connect == "--vnc" && !o.vnc; }},
      {{"--seconds", "+5"}, [](const Options& o) { return o.seconds == 5; }},
      {{"--seconds", "0"}, [](const Options& o) { return o.seconds == 0; }},
      {{"--seconds", "18446744073709551615"},
       [](const Options& o) { return o.seconds == std::numeric_limits<uint64_t>::max(); }},
      {{"--expect-frames", "007"}, [](const Options& o) { return o.expect_frames == 7u; }},
      {{"--decode-limit", "1920x1080"}, [](const Options& o) { return o.decode_limit == DecodeLimit{1920, 1080, 0}; }},
      {{"--decode-limit", "1920x1080@60"},
       [](const Options& o) { return o.decode_limit == DecodeLimit{1920, 1080, 60}; }},
      {{"--decode-limit", "2560X1440"}, [](const Options& o) { return o.decode_limit == DecodeLimit{2560, 1440, 0}; }},
      {{"--decode-limit", "0x65535@255"}, [](const Options& o) { return o.decode_limit == DecodeLimit{0, 65535, 255}; }},
      {{"--decoder", "sw"}, [](const Options& o) { return o.decoder == DecoderChoice::Software; }},
      {{"--decoder", "hw"}, [](const Options& o) { return o.decoder == DecoderChoice::Hardware; }},
      {{"--decoder", "hardware"}, [](const Options& o) { return o.decoder == DecoderChoice::Hardware; }},
      {{"--min-psnr", ".5"}, [](const Options& o) { return o.min_psnr == 0.5; }},
      {{"--min-psnr", "5."}, [](const Options& o) { return o.min_psnr == 5.0; }},
      {{"--min-psnr", "1e2"}, [](const Options& o) { return o.min_psnr == 100.0; }},
      {{"--min-psnr", "-2.5E-1"}, [](const Options& o) { return o.min_psnr == -0.25; }},
      {{"--min-psnr", "INFinity"}, [](const Options& o) { return std::isinf(o.min_psnr) && o.min_psnr > 0; }},
      {{"--min-psnr", "-inf"}, [](const Options& o) { return std::isinf(o.min_psnr) && o.min_psnr < 0; }},
      {{"--min-psnr", "NaN"}, [](const Options& o) { return std::isnan(o.min_psnr); }},
      {{"--expect-audio"}, [](const Options& o) { return o.audio && o.expect_audio; }},
      {{"--demo-editor"}, [](const Options& o) { return o.demo && o.demo_editor; }},
      {{"--demo", "--demo"}, [](const Options& o) { return o.demo && !o.demo_editor; }},
      {{"--expect-echo", "--clipboard", "hi"}, [](const Options& o) { return o.expect_echo && o.clipboard == "hi"; }},
      {{"vnc://server"}, [](const Options& o) { return o.link == "vnc://server"; }},
      // A port where one is written must be one; no port, or a bare IPv6 address, is fine.
      {{"--vnc", "host"}, [](const Options& o) { return o.vnc == "host"; }},
      {{"--vnc", "host:+5901"}, [](const Options& o) { return o.vnc == "host:+5901"; }},
      {{"--vnc", "fe80::1"}, [](const Options& o) { return o.vnc == "fe80::1"; }},
      {{"--vnc", "[fe80::1]"}, [](const Options& o) { return o.vnc == "[fe80::1]"; }},
      {{"--vnc", "[fe80::1]:5901"}, [](const Options& o) { return o.vnc == "[fe80::1]:5901"; }},
      {{"--connect", " studio.local:5960 "}, [](const Options& o) { return o.connect == " studio.local:5960 "; }},
      {{"vantrel://connect/ABC", "VNC://other:5901"}, [](const Options& o) { return o.link == "VNC://other:5901"; }},
      {{"--save", " a b ", "--store", "DIR", "--lang", "IT"},
       [](const Options& o) { return o.save == " a b " && o.store == "DIR" && o.lang == "IT"; }},
      {{"--420", "--ephemeral", "--fullscreen", "--view-only", "--expect-pattern", "--send-input",
        "--expect-file-received", "--send-file", "f", "--expect-file-sent", "--files", "d", "--clipboard-image", "c",
        "--expect-image", "e", "--name", "n", "--user", "u", "--password", "p", "--expect-name", "x"},
       [](const Options& o) {
         // Every flag and value in the row must land in its own field. Values such as " a b " are
         // kept with their spaces untrimmed.
         return o.four20 && o.ephemeral && o.fullscreen && o.view_only && o.expect_pattern && o.send_input &&
                o.expect_file_received && o.expect_file_sent && o.send_file == "f" && o.files == "d" &&
                o.clipboard_image == "c" && o.expect_image == "e" && o.name == "n" && o.user == "u" &&
                o.password == "p" && o.expect_name == "x";
       }},
  };
  // The arguments are joined into one line only so that a failing row can be named in the test
  // output.
  for (const auto& c : cases) {
    auto o = parse(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // ASSERT stops the row before the predicate, which would otherwise read Options from a failed
    // result.
    ASSERT_TRUE(o.has_value()) << joined << "-> " << o.error();
    EXPECT_TRUE(c.check(*o)) << joined;
  }
}

// The order of checks shows in the expected texts. "--bogus --help" reports the unknown argument,
// but "--help --bogus" gives an empty error, so help ends the scan. With "--seconds x --bogus" the
// first bad value is reported. --headless is checked before --expect-echo, which is checked before
// --expect-file-sent. Limits: --seconds refuses 2^64, a leading space and fractions;
// --decode-limit refuses a width of 70000 and 256 frames per second. Bytes that are not UTF-8 come
// back in the message as U+FFFD.
TEST(ParseArgs, RefusedForms) {
  const std::pair<Args, std::string> cases[] = {
      {{"--headless"}, "--headless needs --connect HOST[:PORT] or --vnc HOST[:PORT]"},
      {{"--connect", "a", "--vnc", "b"}, "--connect and --vnc can't go together"},
      {{"--headless", "--connect", "a", "--vnc", "b"}, "--connect and --vnc can't go together"},
      {{"--expect-echo"}, "--expect-echo needs --clipboard TEXT"},
      {{"--headless", "--expect-echo"}, "--headless needs --connect HOST[:PORT] or --vnc HOST[:PORT]"},
      {{"--expect-file-sent", "--expect-echo"}, "--expect-echo needs --clipboard TEXT"},
      {{"--expect-file-sent"}, "--expect-file-sent needs --send-file PATH"},
      {{"--seconds"}, "--seconds needs a value"},
      {{"--connect"}, "--connect needs a value"},
      {{"--decode-limit"}, "--decode-limit needs a value"},
      {{"--seconds", "-1"}, "--seconds N"},
      {{"--seconds", "+"}, "--seconds N"},
      {{"--seconds", "-"}, "--seconds N"},
      {{"--seconds", ""}, "--seconds N"},
      {{"--seconds", "1.5"}, "--seconds N"},
      {{"--seconds", " 5"}, "--seconds N"},
      {{"--seconds", "18446744073709551616"}, "--seconds N"},
      {{"--expect-frames", "x"}, "--expect-frames N"},
      {{"--decode-limit", "1920x1080@"}, "--decode-limit WxH[@FPS]"},
      {{"--decode-limit", "1920-1080"}, "--decode-limit WxH[@FPS]"},
      {{"--decode-limit", "70000x10"}, "--decode-limit WxH[@FPS]"},
      {{"--decode-limit", "10x10@256"}, "--decode-limit WxH[@FPS]"},
      {{"--decode-limit", "x10"}, "--decode-limit WxH[@FPS]"},
      {{"--decoder", "HW"}, "--decoder auto|hardware|software"},
      {{"--decoder", "Auto"}, "--decoder auto|hardware|software"},
      {{"--min-psnr", "abc"}, "--min-psnr DB"},
      {{"--min-psnr", "."}, "--min-psnr DB"},
      {{"--min-psnr", "1e"}, "--min-psnr DB"},
      {{"--min-psnr", "0x10"}, "--min-psnr DB"},
      {{"--min-psnr", "nan(1)"}, "--min-psnr DB"},
      // A written port that is none went to the default port without a word.
      {{"--vnc", "host:99999"}, "--vnc HOST[:PORT]"},
      {{"--vnc", ":65536"}, "--vnc HOST[:PORT]"},
      {{"--vnc", ":abc"}, "--vnc HOST[:PORT]"},
      {{"--vnc", "host:"}, "--vnc HOST[:PORT]"},
      {{"--vnc", "host:-1"}, "--vnc HOST[:PORT]"},
      {{"--vnc", "[fe80::1]:x"}, "--vnc HOST[:PORT]"},
      {{"--headless", "--connect", "host:99999"}, "--connect HOST[:PORT]"},
      {{"--connect", "[::1]:"}, "--connect HOST[:PORT]"},
      // Controls after percent-decoding: no link.
      {{"vnc://127.0.0.1%00evil:5999"}, "unknown argument vnc://127.0.0.1%00evil:5999"},
      {{"--fulscreen"}, "unknown argument --fulscreen"},
      {{"--seconds=5"}, "unknown argument --seconds=5"},
      {{"server"}, "unknown argument server"},
      {{"--bogus", "--help"}, "unknown argument --bogus"},
      {{"--help", "--bogus"}, ""},
      {{"-h"}, ""},
      {{"--seconds", "x", "--bogus"}, "--seconds N"},
      // Bytes that are not UTF-8, as an option or as a value, never crash.
      {{"--vnc", "a\xff" "b"}, "unknown argument a\xef\xbf\xbd" "b"},
      {{"\xc3"}, "unknown argument \xef\xbf\xbd"},
  };
  // Every refused row must fail, and its text must match exactly, including the empty text for
  // help.
  for (const auto& [args, error] : cases) {
    auto o = parse(args);
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    ASSERT_FALSE(o.has_value()) << joined;
    EXPECT_EQ(o.error(), error) << joined;
  }
}

// Reads the file in binary mode so its line endings reach the comparison unchanged. A missing file
// reads as an empty string.
std::string golden_usage() {
  std::ifstream in(std::string(VT_SOURCE_DIR) + "/apps/vantrel-desktop/tests/data/usage.txt", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The non-empty check keeps a missing golden file from passing against an empty usage text. The
// count of 43 newlines catches a golden file that was changed along with the code.
TEST(Usage, MatchesTheGoldenTextByteForByte) {
  std::string golden = golden_usage();
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(usage_text(), golden);
  EXPECT_EQ(std::count(golden.begin(), golden.end(), '\n'), 43);
}

// What a program wrote as text: Windows' text streams end lines with CR LF.
std::string text_lines(std::string written) {
#ifdef _WIN32
  // Each pass erases only the CR of the next CR LF pair, so every line ends in a lone LF for the
  // comparison.
  for (std::size_t at; (at = written.find("\r\n")) != std::string::npos;) written.erase(at, 1);
#endif
  return written;
}

// The real program: exit codes and what it writes where, also when its
// streams are files (a window-subsystem program on Windows).
TEST(VantrelProgram, CommandLineErrorsAndHelp) {
  // The program prints one more newline after the usage text, so the expected text adds one.
  const std::string usage = golden_usage() + "\n";
  const std::pair<Args, std::string> cases[] = {
      {{"--help"}, usage},
      {{"--help", "--bogus"}, usage},
      {{"-h"}, usage},
      {{"--bogus", "--help"}, "Vantrel: unknown argument --bogus\n" + usage},
      {{"--headless"}, "Vantrel: --headless needs --connect HOST[:PORT] or --vnc HOST[:PORT]\n" + usage},
      {{"--seconds"}, "Vantrel: --seconds needs a value\n" + usage},
#ifndef _WIN32
      // (Windows passes arguments as UTF-16: no bytes that are not UTF-8.)
      {{"--vnc", "\xff"}, "Vantrel: unknown argument \xef\xbf\xbd\n" + usage},
#endif
      {{"--headless", "--vnc", "host:99999"}, "Vantrel: --vnc HOST[:PORT]\n" + usage},
      {{"vantrel://connect/\x1b[31mred"}, "Vantrel: unknown argument vantrel://connect/\\u{1b}[31mred\n" + usage},
  };
  // Each case runs the real executable, so these checks also hold when its streams are files, not
  // a console.
  for (const auto& [args, err] : cases) {
    auto r = testing::run_vantrel(args);
    EXPECT_EQ(r.exit_code, 2) << args[0];
    EXPECT_EQ(text_lines(r.err), err) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
  }
}

}  // namespace
}  // namespace vt::app
