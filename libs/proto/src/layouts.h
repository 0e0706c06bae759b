#pragma once
// Field layouts of the control messages (everything after the envelope), one
// `Layout<T>` per message type: `write` appends the fields, `read` decodes
// them all-or-nothing from a reader placed just after the envelope.
#include <optional>

#include "vt/proto/messages.h"

namespace vt::proto::detail {

template <class T>
struct Layout;

#define VT_DECLARE_LAYOUT(T)                         \
  template <>                                        \
  struct Layout<T> {                                 \
    static void write(WireWriter& out, const T& m);  \
    static std::optional<T> read(WireReader& r);     \
  };

// Input, clipboard, file, cursor and front-window messages (content_messages.cpp).
VT_DECLARE_LAYOUT(InputBatch)
VT_DECLARE_LAYOUT(ClipboardChunk)
VT_DECLARE_LAYOUT(ClipboardAck)
VT_DECLARE_LAYOUT(FileOffer)
VT_DECLARE_LAYOUT(FileChunk)
VT_DECLARE_LAYOUT(FileAck)
VT_DECLARE_LAYOUT(FileCancel)
VT_DECLARE_LAYOUT(CursorUpdate)
VT_DECLARE_LAYOUT(CursorChunk)
VT_DECLARE_LAYOUT(CursorRequest)
VT_DECLARE_LAYOUT(TrackFrontWindow)
VT_DECLARE_LAYOUT(FrontWindowRect)
VT_DECLARE_LAYOUT(FrontWindowFit)

#undef VT_DECLARE_LAYOUT

}  // namespace vt::proto::detail
