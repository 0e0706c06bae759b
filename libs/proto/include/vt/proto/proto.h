#pragma once
// vt::proto: the Selka wire format, as pure code (no sockets, threads, clocks
// or state). Every function may be called from any thread; decoders of
// received bytes return an absent value for anything malformed and never
// throw.
//
// Where things are:
//   wire.h              WireReader / WireWriter: big-endian reads that never
//                       move on a short read, appends
//   envelope.h          "SE" version 2 <type>: the first four bytes of every
//                       datagram and of every control message; sorting a
//                       datagram into sealed / handshake
//   handshake.h         the packets in the clear: Hello, HelloReply,
//                       PairingNonce, PairingReveal, Refusal, Sealed
//   messages.h          ControlMessage: the thirty message types inside a
//                       sealed packet, encode_message / decode_message, the
//                       option lists and the stream and session messages
//   input.h             InputBatch and its 8-byte WireInputEvent records
//   content_messages.h  clipboard, file, cursor and front-window messages
//   media.h             VideoFragment, parity recovery, frame payloads
//                       (MediaPayload), NAL lists, Annex-B conversion
//   hevc_sps.h          HevcSpsInfo read from an HEVC sequence parameter set
//
// Receiving path of one datagram: `is_sealed_datagram` ? open it (vt::crypto)
// and `decode_message` the plaintext : `decode_handshake_packet`. A
// `VideoFragment` goes to the frame assembler (vt::client), which uses
// `recover_missing_fragment`, `parse_media_payload`, `to_annex_b` and
// `parse_hevc_sps`.
#include "vt/proto/content_messages.h"
#include "vt/proto/envelope.h"
#include "vt/proto/handshake.h"
#include "vt/proto/hevc_sps.h"
#include "vt/proto/input.h"
#include "vt/proto/media.h"
#include "vt/proto/messages.h"
#include "vt/proto/wire.h"
