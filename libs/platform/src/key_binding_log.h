#pragma once
// What a key code bound for the moment typed. Tools type characters that are
// not on the layout by binding a spare key code to the character, pressing it
// and binding it back (xdotool does all three within a millisecond with
// --delay 0, and within 12 ms by default). A client that reads the key event
// later asks the keymap when the binding is long gone: Xlib fetches the map
// when it looks the key up, not when the key was pressed. The log keeps, in
// the X server's own order, each key-map change that a client sent
// (ChangeKeyboardMapping, with its keysyms) and each key press with the
// keysyms its key had then; the key stream asks it for the press it handles.
//
// Pure logic: the platform's recorder feeds it what the server reports (on
// its own thread), the window thread asks. Thread-safe.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace vt::platform {

class KeyBindingLog {
 public:
  // A ChangeKeyboardMapping request as a client sent it (X11 core protocol,
  // this machine's byte order): the key codes' new keysyms.
  void mapping_request(std::span<const uint8_t> request);
  // A key press the server handled: its key code and time.
  void key_press(uint8_t key_code, uint32_t time);
  // Forgets every binding and press (recording has stopped).
  void clear();

  // The keysym the press of `key_code` at `time` had, by the modifiers
  // `state` (Shift chooses the second keysym where there is one): none when
  // the key was never bound by a client or the press is not in the log. A
  // press of a key bound by a client that is not in the log yet is waited for,
  // `wait` at most. Each logged press answers once, in order.
  std::optional<uint32_t> keysym_of_press(uint8_t key_code, uint32_t time, unsigned state,
                                          std::chrono::milliseconds wait);

 private:
  struct Press {
    uint8_t key_code = 0;
    uint32_t time = 0;
    std::vector<uint32_t> keysyms;
    bool answered = false;
  };
  static constexpr std::size_t kPresses = 64;  // the latest presses of bound keys
  std::mutex mutex_;
  std::condition_variable logged_;
  std::array<std::vector<uint32_t>, 256> bound_{};  // each key code's keysyms as a client last bound them
  std::array<bool, 256> ever_bound_{};
  std::vector<Press> presses_;  // a ring of kPresses
  std::size_t next_ = 0;
};

}  // namespace vt::platform
