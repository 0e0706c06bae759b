/*
 * Holds the one usage text that run_main prints after a command-line error or a help request. The
 * whole text lives in a single string literal with static storage, so the returned view stays
 * valid for the life of the process and costs nothing to return again. The text is not built from
 * parse_args or from the Options record, so a new or renamed option appears here only when someone
 * edits this literal by hand.
 */
#include "command_line/usage.h"

namespace vt::app {

std::string_view usage_text() {
  static constexpr std::string_view kUsage =
    "usage: Vantrel [vnc://\u2026 | vantrel://connect/ID] [--connect HOST[:PORT] | --vnc HOST[:PORT]]\n"
    "               [--fullscreen] [--lang en|it] [--demo] [--demo-editor]\n"
    "       Vantrel --headless --connect HOST[:PORT] [--seconds N] [--expect-frames N]\n"
    "               [--save PNG] [--expect-image PNG] [--min-psnr DB]\n"
    "       Vantrel --headless --vnc HOST[:PORT] [--password P] [--user U] [--seconds N]\n"
    "               [--expect-frames N] [--save PNG] [--expect-image PNG | --expect-pattern] [--send-input]\n"
    "       Vantrel --discover [--seconds N] [--expect-name NAME]\n"
    "headless functions (Vantrel and, for the clipboard, VNC):\n"
    "               [--clipboard TEXT] [--clipboard-image PNG] [--expect-echo] [--send-file PATH]\n"
    "               [--expect-file-sent] [--files DIR] [--expect-file-received] [--audio] [--expect-audio]\n"
    "common: [--420] [--decoder auto|hardware|software] [--decode-limit WxH[@FPS]]\n"
    "        [--name NAME] [--store DIR] [--ephemeral] [--view-only]\n"
    "\n"
    "vnc://, vantrel://  open a VNC server (saved or not) or a saved computer, as the links do\n"
    "--vnc           a VNC session (Screen Sharing); headless: save and compare the framebuffer\n"
    "--password, --user  VNC credentials (also $VANTREL_PASSWORD, $VANTREL_USER)\n"
    "--expect-pattern    compare with the picture of vt-rfb's fake server (vt-fake-vnc)\n"
    "--send-input    headless VNC: send a pointer move and a key (only to test servers)\n"
    "--discover      search the network (Bonjour, port 5900, Tailscale) and list what is found;\n"
    "                exit 0 if a Vantrel host (or the one named by --expect-name) answers\n"
    "--demo          sample computers in memory, no network (screenshots)\n"
    "\n"
    "--clipboard TEXT    send TEXT to the other computer's clipboard once connected\n"
    "--clipboard-image PNG  send a copied image (Vantrel only)\n"
    "--expect-echo   exit 1 unless the clipboard came back as \"echo: TEXT\" (test hosts echo it)\n"
    "--send-file PATH    send a file once connected (to the Mac's Downloads)\n"
    "--expect-file-sent  exit 1 unless the file was acknowledged whole\n"
    "--files DIR     where files from the host go (default: Downloads; headless: a temp folder)\n"
    "--expect-file-received  exit 1 unless the host sent at least one file\n"
    "--audio         ask for the host's sound (headless: counted, not played)\n"
    "--expect-audio  exit 1 unless sound packets arrived\n"
    "\n"
    "--headless      no window: connect, confirm the pairing code itself, decode, save the last\n"
    "                picture as PNG and compare it with --expect-image (or $VANTREL_STILL)\n"
    "--seconds N     how long the headless session lasts (default 10)\n"
    "--expect-frames N   exit 1 unless at least N frames were decoded\n"
    "--save PNG      where the decoded picture goes (default: vantrel-frame.png in the temp folder)\n"
    "--min-psnr DB   tolerance of the comparison (default 30 dB, mean difference at most 6)\n"
    "--420           never ask for 4:4:4\n"
    "--decoder       auto (default), hardware only, or software (where allowed)\n"
    "--store DIR     folder of the protected identity file (default: the app's data folder;\n"
    "                headless: an identity in memory unless --store is given)\n"
    "--ephemeral     identity in memory (a new pairing every time)\n"
    "--view-only     never send mouse or keyboard to the host";
  // Returns a view of the static literal and never copies it, so callers may keep the view as long
  // as they like.
  return kUsage;
}

}  // namespace vt::app
