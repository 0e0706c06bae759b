// Layouts of the input, clipboard, file, cursor and front-window messages.
#include <algorithm>
#include <limits>

#include "layouts.h"
#include "vt/base/utf8.h"

namespace vt::proto::detail {

namespace {
// Copies a view into owned bytes, so a decoded message holds its own data rather than a view of
// the received datagram.
Bytes copy(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }
}  // namespace

// Sends at most kInputBatchLimit events and drops any beyond that. The count byte written is the
// number actually encoded, so a reader never waits for events that are not there.
void Layout<InputBatch>::write(WireWriter& out, const InputBatch& m) {
  const std::size_t n = std::min(m.events.size(), kInputBatchLimit);
  out.put_u32(m.first_id).put_u8(static_cast<uint8_t>(n));
  for (std::size_t i = 0; i < n; ++i) encode_input_event(out, m.events[i]);
}

// Reads first_id and a one-byte count, then exactly that many events. A count of zero gives an
// empty batch. One malformed or short event rejects the whole batch rather than returning the
// events decoded so far.
std::optional<InputBatch> Layout<InputBatch>::read(WireReader& r) {
  auto first_id = r.read_u32();
  auto count = r.read_u8();
  if (!first_id || !count) return std::nullopt;
  InputBatch m{*first_id, {}};
  m.events.reserve(*count);
  for (unsigned i = 0; i < *count; ++i) {
    auto e = decode_input_events(r);
    if (!e) return std::nullopt;
    m.events.push_back(*e);
  }
  return m;
}

// index and total go out as given. The reader rejects any chunk whose index is not below total.
void Layout<ClipboardChunk>::write(WireWriter& out, const ClipboardChunk& m) {
  out.put_u32(m.sequence).put_u16(m.index).put_u16(m.total).put_bytes(m.data);
}

// The chunk data is every byte after the eight-byte header, so its length is not carried on the
// wire and may be zero. A total of zero can never pass the index check.
std::optional<ClipboardChunk> Layout<ClipboardChunk>::read(WireReader& r) {
  auto sequence = r.read_u32();
  auto index = r.read_u16();
  auto total = r.read_u16();
  if (!sequence || !index || !total || *index >= *total) return std::nullopt;
  return ClipboardChunk{*sequence, *index, *total, copy(r.read_rest())};
}

void Layout<ClipboardAck>::write(WireWriter& out, const ClipboardAck& m) { out.put_u32(m.sequence); }

std::optional<ClipboardAck> Layout<ClipboardAck>::read(WireReader& r) {
  auto sequence = r.read_u32();
  if (!sequence) return std::nullopt;
  return ClipboardAck{*sequence};
}

// Names longer than kFileNameLimit bytes are cut before writing, and the 16-bit length prefix is
// the length after that cut.
void Layout<FileOffer>::write(WireWriter& out, const FileOffer& m) {
  const std::string_view name = base::cut_bytes(m.name, kFileNameLimit);
  out.put_u32(m.transfer_id).put_u8(static_cast<uint8_t>(m.kind)).put_u64(m.size);
  out.put_u16(static_cast<uint16_t>(name.size())).put_bytes(name);
}

// Only the File and ClipboardPicture kinds are accepted. The name is taken by its length prefix
// and decoded lossily, so bad UTF-8 does not reject the offer.
std::optional<FileOffer> Layout<FileOffer>::read(WireReader& r) {
  auto id = r.read_u32();
  auto kind = r.read_u8();
  auto size = r.read_u64();
  auto name_len = r.read_u16();
  if (!id || !kind || !size || !name_len) return std::nullopt;
  if (*kind != static_cast<uint8_t>(TransferKind::File) && *kind != static_cast<uint8_t>(TransferKind::ClipboardPicture))
    return std::nullopt;
  auto name = r.take_bytes(*name_len);
  if (!name) return std::nullopt;
  return FileOffer{*id, static_cast<TransferKind>(*kind), *size, base::utf8_lossy(*name)};
}

void Layout<FileChunk>::write(WireWriter& out, const FileChunk& m) {
  out.put_u32(m.transfer_id).put_u32(m.chunk).put_bytes(m.data);
}

// As with clipboard chunks, the data is everything after transfer_id and chunk, copied out and
// possibly empty.
std::optional<FileChunk> Layout<FileChunk>::read(WireReader& r) {
  auto id = r.read_u32();
  auto chunk = r.read_u32();
  if (!id || !chunk) return std::nullopt;
  return FileChunk{*id, *chunk, copy(r.read_rest())};
}

// Fixed 20-byte body: three 32-bit fields, then the 64-bit bitmap.
void Layout<FileAck>::write(WireWriter& out, const FileAck& m) {
  out.put_u32(m.transfer_id).put_u32(m.contiguous).put_u32(m.bitmap_base).put_u64(m.bitmap);
}

std::optional<FileAck> Layout<FileAck>::read(WireReader& r) {
  auto id = r.read_u32();
  auto contiguous = r.read_u32();
  auto base = r.read_u32();
  auto bitmap = r.read_u64();
  if (!id || !contiguous || !base || !bitmap) return std::nullopt;
  return FileAck{*id, *contiguous, *base, *bitmap};
}

void Layout<FileCancel>::write(WireWriter& out, const FileCancel& m) { out.put_u32(m.transfer_id); }

std::optional<FileCancel> Layout<FileCancel>::read(WireReader& r) {
  auto id = r.read_u32();
  if (!id) return std::nullopt;
  return FileCancel{*id};
}

// The applied pair is optional and, when present, fills the last eight bytes, so the body is 9 or
// 17 bytes.
void Layout<CursorUpdate>::write(WireWriter& out, const CursorUpdate& m) {
  out.put_u32(m.cursor_id).put_u16(m.x).put_u16(m.y).put_u8(m.visible ? 1 : 0);
  if (m.applied) out.put_u32(m.applied->input_applied).put_u32(m.applied->sequence);
}

std::optional<CursorUpdate> Layout<CursorUpdate>::read(WireReader& r) {
  auto id = r.read_u32();
  auto x = r.read_u16();
  auto y = r.read_u16();
  auto visible = r.read_u8();
  if (!id || !x || !y || !visible) return std::nullopt;
  CursorUpdate m{*id, *x, *y, *visible != 0, std::nullopt};
  // The trailing pair is read only when at least eight bytes remain, which is why both
  // dereferences cannot fail. A shorter tail is left unread, and the update is returned without
  // the pair.
  if (r.remaining() >= 8) m.applied = CursorApplied{*r.read_u32(), *r.read_u32()};
  return m;
}

void Layout<CursorChunk>::write(WireWriter& out, const CursorChunk& m) {
  out.put_u32(m.cursor_id).put_u16(m.hotspot_x).put_u16(m.hotspot_y).put_u8(m.index).put_u8(m.count);
  out.put_bytes(m.data);
}

// Rejects index >= count, so a count of zero is never accepted. The image bytes are the rest of
// the body.
std::optional<CursorChunk> Layout<CursorChunk>::read(WireReader& r) {
  auto id = r.read_u32();
  auto hx = r.read_u16();
  auto hy = r.read_u16();
  auto index = r.read_u8();
  auto count = r.read_u8();
  if (!id || !hx || !hy || !index || !count || *index >= *count) return std::nullopt;
  return CursorChunk{*id, *hx, *hy, *index, *count, copy(r.read_rest())};
}

void Layout<CursorRequest>::write(WireWriter& out, const CursorRequest& m) { out.put_u32(m.cursor_id); }

std::optional<CursorRequest> Layout<CursorRequest>::read(WireReader& r) {
  auto id = r.read_u32();
  if (!id) return std::nullopt;
  return CursorRequest{*id};
}

void Layout<TrackFrontWindow>::write(WireWriter& out, const TrackFrontWindow& m) { out.put_u8(m.on); }

// The byte is kept as read; no value is rejected.
std::optional<TrackFrontWindow> Layout<TrackFrontWindow>::read(WireReader& r) {
  auto on = r.read_u8();
  if (!on) return std::nullopt;
  return TrackFrontWindow{*on};
}

void Layout<FrontWindowRect>::write(WireWriter& out, const FrontWindowRect& m) {
  out.put_u8(m.extra).put_u16(m.x).put_u16(m.y).put_u16(m.width).put_u16(m.height);
}

std::optional<FrontWindowRect> Layout<FrontWindowRect>::read(WireReader& r) {
  auto extra = r.read_u8();
  auto x = r.read_u16();
  auto y = r.read_u16();
  auto w = r.read_u16();
  auto h = r.read_u16();
  if (!extra || !x || !y || !w || !h) return std::nullopt;
  return FrontWindowRect{*extra, *x, *y, *w, *h};
}

// FrontWindowFit has no body: writing adds nothing, and reading always succeeds without consuming
// bytes.
void Layout<FrontWindowFit>::write(WireWriter&, const FrontWindowFit&) {}

std::optional<FrontWindowFit> Layout<FrontWindowFit>::read(WireReader&) { return FrontWindowFit{}; }

}  // namespace vt::proto::detail
