#pragma once
// `SessionCommand`: what the owner of a host session asks of it. 21 kinds, in
// this order (the index is the kind's number); each travels through the
// session's inbox and is handled on the session thread.
//
//    0 AnswerPairing           7 ClipboardImage        14 RequestCursorImage
//    1 Input                   8 SendFile              15 SendReportNow
//    2 ClipboardMarker         9 CancelTransfer        16 SetStreamParams
//    3 PasteClipboard         10 SetPrivacyMode        17 FramePresented
//    4 SelectDisplay          11 Resize                18 RestartStream
//    5 SetAudio               12 SetFrontWindowTracking 19 NetworkChanged
//    6 ClipboardText          13 FitFrontWindow        20 Close
//
// `SendFile` owns its file source, so a command moves but does not copy.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "vt/base/tagged.h"
#include "vt/client/session_config.h"
#include "vt/proto/input.h"
#include "vt/proto/wire.h"
#include "vt/transfer/types.h"

namespace vt::client {

// Clipboard content bound to a marker: text, or a picture as PNG bytes.
struct ClipboardPng {
  proto::Bytes png;
  friend bool operator==(const ClipboardPng&, const ClipboardPng&) = default;
};
using ClipboardContent = std::variant<std::string, ClipboardPng>;

struct SessionCommand : base::Tagged<SessionCommand> {
  // The local user's answer to the pairing code: true when both screens show the same code.
  struct AnswerPairing {
    bool codes_match = false;
  };
  // One input event with its id (from the handle's counter).
  struct Input {
    uint32_t id = 0;
    proto::WireInputEvent event;
  };
  // Reserves a place in the input stream for a clipboard update.
  struct ClipboardMarker {
    uint32_t id = 0;
  };
  // The clipboard content bound to a marker.
  struct PasteClipboard {
    uint32_t marker_id = 0;
    ClipboardContent content;
  };
  struct SelectDisplay {
    uint32_t display_id = 0;
  };
  struct SetAudio {
    bool on = false;
  };
  struct ClipboardText {
    std::string text;
  };
  // A clipboard picture, sent as a file transfer named "Image.png".
  struct ClipboardImage {
    proto::Bytes png;
  };
  struct SendFile {
    std::string name;
    std::unique_ptr<transfer::FileSource> source;
    uint64_t size = 0;
  };
  // Cancels a transfer in either direction.
  struct CancelTransfer {
    uint32_t transfer_id = 0;
  };
  struct SetPrivacyMode {
    bool on = false;
  };
  struct Resize {
    uint16_t width = 0;
    uint16_t height = 0;
  };
  struct SetFrontWindowTracking {
    bool on = false;
  };
  struct FitFrontWindow {};
  struct RequestCursorImage {
    uint32_t cursor_id = 0;
  };
  struct SendReportNow {};
  struct SetStreamParams {
    StreamParams params;
  };
  struct FramePresented {
    uint32_t frame_id = 0;
  };
  struct RestartStream {};
  struct NetworkChanged {};
  struct Close {};

  using Value = std::variant<AnswerPairing, Input, ClipboardMarker, PasteClipboard, SelectDisplay, SetAudio,
                             ClipboardText, ClipboardImage, SendFile, CancelTransfer, SetPrivacyMode, Resize,
                             SetFrontWindowTracking, FitFrontWindow, RequestCursorImage, SendReportNow,
                             SetStreamParams, FramePresented, RestartStream, NetworkChanged, Close>;
  static_assert(std::variant_size_v<Value> == 21);

  template <typename T>
    requires(!std::same_as<std::remove_cvref_t<T>, SessionCommand> && std::constructible_from<Value, T &&>)
  SessionCommand(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: each kind converts implicitly


  Value value;
};

}  // namespace vt::client
