/*
 * Tests drive FileTransfers directly, passing explicit SessionTime values instead of a real clock,
 * and read results by draining take_messages and take_events after each step. Side pairs one
 * FileTransfers with the MemoryStorage it owns, and keeps a raw pointer so tests can change that
 * storage's flags. Link stands for a network between two Sides, with seeded loss, duplication and
 * random delays, so a whole run can be repeated exactly. run_transfer uses both to move one file
 * end to end. The other tests change chosen internal fields (window, in_flight, rtt) to check
 * acknowledgement, windowing, limits, failure and cancel rules case by case.
 */
#include "vt/transfer/file_transfers.h"

#include <gtest/gtest.h>

#include <random>

#include "support/memory_storage.h"

using namespace std::chrono_literals;
using namespace vt::transfer;
using vt::base::SessionTime;
using vt::transfer::testing::BytesSource;
using vt::transfer::testing::MemoryStorage;
namespace proto = vt::proto;

namespace {

// Bytes come from mt19937 seeded with `seed`, each the low 8 bits of one draw, so calling again
// with the same size and seed rebuilds the exact expected content.
std::vector<uint8_t> pattern(std::size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Copies, in order, every message holding alternative T, so a test can count one message type
// among everything a step produced.
template <typename T>
std::vector<T> only(const std::vector<proto::ControlMessage>& msgs) {
  std::vector<T> out;
  for (const auto& m : msgs)
    if (auto* p = std::get_if<T>(&m)) out.push_back(*p);
  return out;
}

// The same filter as `only`, applied to the transfer event variant.
template <typename T>
std::vector<T> only_events(const std::vector<TransferEvent>& evs) {
  std::vector<T> out;
  for (const auto& e : evs)
    if (auto* p = std::get_if<T>(&e)) out.push_back(*p);
  return out;
}

struct Side {
  FileTransfers ft;
  MemoryStorage* storage;
  std::vector<TransferEvent> events;
  explicit Side(uint32_t start) {
    auto s = std::make_unique<MemoryStorage>();
    // The pointer must be taken before the move, since `s` is empty afterwards; it stays valid
    // while `ft` keeps the storage.
    storage = s.get();
    ft = new_file_transfers(std::move(s), start);
  }
};

// Two machines joined by a link with seeded loss, duplication and reordering
// (random delays), on a simulated clock.
struct Link {
  // `at` is the delivery time; `order` breaks ties so that messages due at the same moment keep
  // the order they were carried in.
  struct InFlight {
    SessionTime at;
    uint64_t order;
    bool to_b;
    proto::ControlMessage msg;
  };
  std::mt19937_64 rng;
  double loss, dup;
  std::vector<InFlight> queue;
  uint64_t order = 0;
  Link(uint64_t seed, double loss_rate, double dup_rate) : rng(seed), loss(loss_rate), dup(dup_rate) {}

  // Each message is dropped with probability `loss`, otherwise sent twice with probability `dup`,
  // and every copy gets its own 2 to 30 ms delay, so copies and neighbours can overtake each
  // other. The random draws come in a fixed order (loss, duplicate, one delay per copy), so a seed
  // always gives the same traffic.
  void carry(std::vector<proto::ControlMessage> msgs, bool to_b, SessionTime now) {
    std::uniform_real_distribution<double> u(0, 1);
    std::uniform_int_distribution<int> delay_ms(2, 30);
    for (auto& m : msgs) {
      if (u(rng) < loss) continue;
      int copies = u(rng) < dup ? 2 : 1;
      for (int c = 0; c < copies; ++c)
        queue.push_back({now + std::chrono::milliseconds(delay_ms(rng)), order++, to_b, m});
    }
  }
  // Takes out every message with `at` at or before `now` and returns them sorted by delivery time,
  // then by `order`; later messages stay queued.
  std::vector<InFlight> due(SessionTime now) {
    std::vector<InFlight> out;
    std::erase_if(queue, [&](InFlight& f) {
      if (f.at > now) return false;
      out.push_back(std::move(f));
      return true;
    });
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.at != b.at ? a.at < b.at : a.order < b.order; });
    return out;
  }
};

struct Outcome {
  bool sent = false, received = false;
  std::vector<uint8_t> stored;
  SessionTime took{};
  std::vector<TransferFailed> failures;
};

// `slow_storage`: the receiver's storage finishes only at the next transfer tick
// (as one that writes on a thread of its own) and is behind on every third chunk.
Outcome run_transfer(std::size_t size, double loss, uint64_t seed, bool slow_storage = false) {
  // The two sides start from different values (1000 and 5000), so ids the sender makes are not the
  // ones the receiver would make.
  Side a(1000), b(5000);
  b.storage->deferred = slow_storage;
  Link link(seed, loss, 0.02);
  auto data = pattern(size, static_cast<uint32_t>(seed));
  SessionTime now = 1s;
  uint32_t id = file_transfer_offer(a.ft, "f.bin", std::make_unique<BytesSource>(data), size, 1, now);
  Outcome out;
  // Each step advances 5 ms, so the 60000-step bound allows 300 simulated seconds; the loop stops
  // once the sender has seen Sent and the receiver Received.
  for (int step = 0; step < 60000 && (!out.sent || !out.received); ++step) {
    now += 5ms;
    // Each message is handled at its own arrival time, not at the step's `now`, so the round-trip
    // times the sender measures follow the simulated delays.
    for (auto& f : link.due(now)) file_transfer_handle_message(f.to_b ? b.ft : a.ft, f.msg, f.at);
    // With slow storage, the receiver's storage is behind on one step in three, so some chunks are
    // not taken and have to come again.
    if (slow_storage) b.storage->behind = step % 3 == 0;
    // Every tenth step (50 ms), writes that finish later are completed before the ticks run. The
    // loop walks a copy of `finishing` so that it does not depend on `complete` leaving that set
    // unchanged.
    if (step % 10 == 0) {  // the connections' transfer timers
      for (uint32_t finishing : std::set<uint32_t>(b.storage->finishing)) b.storage->complete(finishing);
      file_transfer_tick(a.ft, now);
      file_transfer_tick(b.ft, now);
    }
    // Whatever each side queued in this step goes onto the link: `true` carries the sender's
    // messages to b, `false` carries b's back to the sender.
    link.carry(a.ft.take_messages(), true, now);
    link.carry(b.ft.take_messages(), false, now);
    for (auto& e : a.ft.take_events()) {
      if (std::holds_alternative<TransferSent>(e)) out.sent = true;
      if (auto* f = std::get_if<TransferFailed>(&e)) out.failures.push_back(*f);
    }
    for (auto& e : b.ft.take_events()) {
      if (auto* r = std::get_if<TransferReceived>(&e)) {
        EXPECT_EQ(r->id, id);
        out.received = true;
        // The stored bytes are copied when Received appears, which the test takes as the point
        // where storage has finished the file.
        out.stored = b.storage->finished_files[id];
      }
      if (auto* f = std::get_if<TransferFailed>(&e)) out.failures.push_back(*f);
    }
  }
  // The simulated time the run took, counted from the offer at 1 s.
  out.took = now - 1s;
  // Both sides must have nothing active left; this also fails when the step bound ran out before
  // the transfer ended.
  EXPECT_FALSE(a.ft.active());
  EXPECT_FALSE(b.ft.active());
  return out;
}

}  // namespace

TEST(FileTransfers, FilesArriveBitExactThroughLossReorderingAndDuplicates) {
  // With 1100-byte chunks these sizes cover an empty file, one byte, exactly one full chunk, one
  // full chunk plus a one-byte chunk, and 273 chunks (300000 / 1100 rounded up).
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1100}, std::size_t{1101}, std::size_t{300000}}) {
    for (double loss : {0.0, 0.05, 0.30}) {
      for (bool slow_storage : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "size " << size << " loss " << loss << " slow storage " << slow_storage);
        // The seed sets both the file content and the link's randomness, e.g. size 1101 with loss
        // 0.0 gives 1101 * 31 = 34131.
        const uint64_t seed = size * 31 + static_cast<uint64_t>(loss * 100);
        auto out = run_transfer(size, loss, seed, slow_storage);
        EXPECT_TRUE(out.sent);
        EXPECT_TRUE(out.received);
        EXPECT_TRUE(out.failures.empty());
        EXPECT_EQ(out.stored, pattern(size, static_cast<uint32_t>(seed)));
      }
    }
  }
}

TEST(FileTransfers, SenderWaitsForAcceptanceRepeatsOfferAndGivesUp) {
  // A start of 0x7FFFFFFF makes the first id 0x80000000, which checks that the id is counted as
  // unsigned past the signed 32-bit range.
  Side a(0x7FFFFFFF);
  int closes = 0;
  // `closes` counts how many times the source was closed; a transfer that gives up must close it
  // exactly once.
  uint32_t id = file_transfer_offer(a.ft, "x", std::make_unique<BytesSource>(pattern(5000, 1), &closes), 5000, 1, 1s);
  EXPECT_EQ(id, 0x80000000u);  // the random start plus one
  EXPECT_EQ(only<proto::FileOffer>(a.ft.take_messages()).size(), 1u);
  auto ev = only_events<TransferProgress>(a.ft.take_events());
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].done, 0u);
  EXPECT_EQ(ev[0].size, 5000u);

  // The offer is repeated only once strictly more than 250 ms have passed since it was last sent.
  file_transfer_tick(a.ft, 1s + 250ms);  // not more than 250 ms yet
  EXPECT_TRUE(a.ft.take_messages().empty());
  file_transfer_tick(a.ft, 1s + 251ms);
  auto again = a.ft.take_messages();
  ASSERT_EQ(again.size(), 1u);  // the offer again, and no chunk before the first acknowledgement
  EXPECT_TRUE(std::holds_alternative<proto::FileOffer>(again[0]));

  // About 15 s after the offer with no acknowledgement, the sender cancels, reports NotResponding
  // and closes the source.
  file_transfer_tick(a.ft, 16s);
  file_transfer_tick(a.ft, 16s + 1ns);
  auto msgs = a.ft.take_messages();
  ASSERT_FALSE(only<proto::FileCancel>(msgs).empty());
  auto failed = only_events<TransferFailed>(a.ft.take_events());
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].error.kind, TransferError::Kind::NotResponding);
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(a.ft.active());
}

TEST(FileTransfers, WindowAcknowledgementFormsAndRetransmission) {
  Side a(10);
  // 3000 chunks of 1100 bytes, enough that the window, not the file size, limits how many chunks
  // are in flight.
  const std::size_t size = 1100 * 3000;
  auto data = pattern(size, 2);
  uint32_t id = file_transfer_offer(a.ft, "big", std::make_unique<BytesSource>(data), size, 1, 1s);
  a.ft.take_messages();
  // First acknowledgement: the gap form (contiguous 0, base 1) that accepts the offer.
  file_transfer_handle_message(a.ft, proto::FileAck{id, 0, 1, 0}, 1s);
  auto& t = a.ft.outgoing.at(id);
  // Acceptance opens a window of 64 chunks, and all 64 go out at once.
  EXPECT_DOUBLE_EQ(t.window, 64.0);
  EXPECT_EQ(only<proto::FileChunk>(a.ft.take_messages()).size(), 64u);

  // Contiguous 5, base 6, bit 0: chunks 0..4 and 6 held; each grows the window by one.
  file_transfer_handle_message(a.ft, proto::FileAck{id, 5, 6, 1}, 1s + 10ms);
  EXPECT_EQ(t.acked_count, 6u);
  EXPECT_DOUBLE_EQ(t.window, 70.0);
  a.ft.take_messages();
  // Chunk 5 sent more than 1.5 round trips ago (75 ms at the default 50 ms): sent again before any new chunk.
  file_transfer_handle_message(a.ft, proto::FileAck{id, 5, 6, 1}, 1s + 80ms);
  auto chunks = only<proto::FileChunk>(a.ft.take_messages());
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks[0].chunk, 5u);

  // Loss timeout: max(3 rtt, 200 ms). A chunk is lost only when strictly older,
  // then resent first, and the window is halved.
  t.in_flight = {{10, 2s}};
  t.retransmit.clear();
  t.retransmit.clear();
  // Resetting `window_cut_at` lets this tick cut the window again; the loop below resets it each
  // time for the same reason.
  t.window_cut_at.reset();
  double before = t.window;
  // Exactly 200 ms old is not yet lost: both the send time and the window stay as they were.
  file_transfer_tick(a.ft, 2s + 200ms);
  EXPECT_EQ(t.in_flight.at(10), 2s);
  EXPECT_DOUBLE_EQ(t.window, before);
  file_transfer_tick(a.ft, 2s + 201ms);
  // Declared lost: waiting for the window or already sent again.
  EXPECT_TRUE(t.retransmit.count(10) || t.in_flight.at(10) == 2s + 201ms);
  // Once declared lost, the chunk is either waiting in `retransmit` or already sent again at the
  // tick's time, and the window is halved but kept at 16 or more.
  EXPECT_DOUBLE_EQ(t.window, std::max(before * 0.5, 16.0));
  // With a measured 100 ms round trip the timeout is 300 ms.
  a.ft.rtt = 100ms;
  t.in_flight = {{20, 3s}};
  file_transfer_tick(a.ft, 3s + 300ms);
  EXPECT_EQ(t.in_flight.at(20), 3s);
  file_transfer_tick(a.ft, 3s + 301ms);
  EXPECT_TRUE(t.retransmit.count(20) || t.in_flight.at(20) == 3s + 301ms);
  a.ft.take_messages();

  // Halving never goes below 16; growth never above 2048.
  for (int i = 0; i < 10; ++i) {
    t.in_flight = {{static_cast<uint32_t>(300 + i), 4s}};
    t.window_cut_at.reset();
    file_transfer_tick(a.ft, 5s);
  }
  EXPECT_DOUBLE_EQ(t.window, 16.0);
  // One more acknowledged chunk would raise the window to 2048.9; the cap keeps it at 2048.
  t.window = 2047.9;
  t.in_flight[2999] = 5s;
  // The bitmap base is 2999 rounded down to a multiple of 64 (2944), and bit 55 (2999 − 2944)
  // marks chunk 2999.
  file_transfer_handle_message(a.ft, proto::FileAck{id, 5, 2999 - 2999 % 64, uint64_t{1} << (2999 % 64)}, 5s);
  EXPECT_DOUBLE_EQ(t.window, 2048.0);
}

TEST(FileTransfers, SourceThatChangesEndsTheTransfer) {
  Side a(1);
  int closes = 0;
  auto src = std::make_unique<BytesSource>(pattern(3000, 3), &closes);
  auto* raw = src.get();
  uint32_t id = file_transfer_offer(a.ft, "s", std::move(src), 3000, 1, 1s);
  // The source shrinks only after the offer, so the change is found when chunks are read after
  // acceptance.
  raw->shrink = true;
  file_transfer_handle_message(a.ft, proto::FileAck{id, 0, 1, 0}, 1s);
  EXPECT_EQ(only<proto::FileCancel>(a.ft.take_messages()).size(), 1u);
  auto failed = only_events<TransferFailed>(a.ft.take_events());
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].error.kind, TransferError::Kind::SourceChanged);
  EXPECT_EQ(closes, 1);
}

TEST(FileTransfers, ReceiverLimitsDeclineOffers) {
  struct Case {
    uint8_t kind;
    uint64_t size;
    int already_active;  // of 4 GiB each
    bool accepted;
  };
  // The kind-1 cases accept exactly 4 GiB (2^32) but not one byte more, and the kind-2 cases
  // likewise stop at 64 MiB (2^26). Two active 4 GiB transfers leave no room for even one more
  // byte, while a 0-byte offer still passes.
  const Case cases[] = {
      {1, 4294967296ull, 0, true},     {1, 4294967297ull, 0, false}, {2, 67108864ull, 0, true},
      {2, 67108865ull, 0, false},      {1, 1, 2, false},             {1, 0, 2, true},
  };
  for (const auto& c : cases) {
    Side b(1);
    for (int i = 0; i < c.already_active; ++i)
      file_transfer_handle_message(b.ft, proto::FileOffer{100u + i, proto::TransferKind::File, 4294967296ull, "big"}, 1s);
    b.ft.take_messages();
    b.ft.take_events();
    file_transfer_handle_message(b.ft, proto::FileOffer{7, static_cast<proto::TransferKind>(c.kind), c.size, "n"}, 1s);
    auto cancels = only<proto::FileCancel>(b.ft.take_messages());
    EXPECT_EQ(cancels.empty(), c.accepted) << c.size;
    // An accepted offer raises events (progress); a declined one raises none.
    EXPECT_EQ(b.ft.take_events().empty(), !c.accepted);
  }
  // A fifth active transfer is declined even when small; so is one the storage refuses.
  Side b(1);
  // Four small transfers, all accepted, so the one that follows is declined for the count alone,
  // not for its size.
  for (uint32_t i = 0; i < 4; ++i) file_transfer_handle_message(b.ft, proto::FileOffer{i, proto::TransferKind::File, 5000, "f"}, 1s);
  b.ft.take_messages();
  file_transfer_handle_message(b.ft, proto::FileOffer{9, proto::TransferKind::File, 1, "small"}, 1s);
  EXPECT_EQ(only<proto::FileCancel>(b.ft.take_messages()).size(), 1u);
  Side r(1);
  // When storage refuses to open the file, the offer is canceled and no event reaches the user.
  r.storage->refuse_open = true;
  file_transfer_handle_message(r.ft, proto::FileOffer{3, proto::TransferKind::File, 10, "x"}, 1s);
  EXPECT_EQ(only<proto::FileCancel>(r.ft.take_messages()).size(), 1u);
  EXPECT_TRUE(r.ft.take_events().empty());
}

TEST(FileTransfers, ReceiverAcknowledgementForms) {
  Side b(1);
  // A 0-byte offer completes at once with a final acknowledgement of zeros.
  file_transfer_handle_message(b.ft, proto::FileOffer{1, proto::TransferKind::File, 0, "empty"}, 1s);
  auto acks = only<proto::FileAck>(b.ft.take_messages());
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].contiguous, 0u);
  EXPECT_EQ(acks[0].bitmap_base, 0u);
  EXPECT_EQ(acks[0].bitmap, 0u);
  auto evs = b.ft.take_events();
  ASSERT_EQ(evs.size(), 3u);  // Progress 0 of 0, Progress 0 of 0, Received
  EXPECT_TRUE(std::holds_alternative<TransferReceived>(evs[2]));

  // The same offer twice: one transfer, two gap acknowledgements (contiguous 0, base 1).
  const uint64_t size = 1100 * 40;
  file_transfer_handle_message(b.ft, proto::FileOffer{2, proto::TransferKind::File, size, "f"}, 1s);
  file_transfer_handle_message(b.ft, proto::FileOffer{2, proto::TransferKind::File, size, "f"}, 1s);
  acks = only<proto::FileAck>(b.ft.take_messages());
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[1].contiguous, 0u);
  EXPECT_EQ(acks[1].bitmap_base, 1u);
  // The repeated offer is answered again, but the transfer is not started twice.
  EXPECT_EQ(b.ft.incoming.size(), 1u);

  // Chunks 0..15 with no tick: one block acknowledgement, right after chunk 15.
  auto data = pattern(size, 9);
  // Builds chunk i from the expected data; a shorter `len` makes a chunk that does not have the
  // full chunk size.
  auto chunk = [&](uint32_t i, std::size_t len = 1100) {
    return proto::FileChunk{2, i, std::vector<uint8_t>(data.begin() + i * 1100, data.begin() + i * 1100 + len)};
  };
  // Without a tick, the receiver acknowledges in blocks of 16 chunks, so only the sixteenth chunk
  // brings an acknowledgement.
  for (uint32_t i = 0; i < 16; ++i) {
    file_transfer_handle_message(b.ft, chunk(i), 1s);
    EXPECT_EQ(b.ft.take_messages().size(), i == 15 ? 1u : 0u) << i;
  }
  // A chunk one byte short is ignored without acknowledgement.
  file_transfer_handle_message(b.ft, chunk(16, 1099), 1s);
  EXPECT_TRUE(b.ft.take_messages().empty());
  EXPECT_EQ(b.ft.incoming.at(2).received, 16u);
  // An idle transfer is acknowledged again every 100 ms.
  file_transfer_tick(b.ft, 1s + 100ms);
  EXPECT_TRUE(b.ft.take_messages().empty());
  file_transfer_tick(b.ft, 1s + 101ms);
  EXPECT_EQ(b.ft.take_messages().size(), 1u);
  for (uint32_t i = 16; i < 40; ++i) file_transfer_handle_message(b.ft, chunk(i), 2s);
  auto last = only<proto::FileAck>(b.ft.take_messages());
  // The final acknowledgement reports all 40 chunks as contiguous.
  EXPECT_EQ(last.back().contiguous, 40u);  // final acknowledgement
  EXPECT_EQ(b.storage->finished_files.at(2), data);
  b.ft.take_events();
  // After completion, repeats of the offer or a chunk get the final acknowledgement and start nothing.
  file_transfer_handle_message(b.ft, proto::FileOffer{2, proto::TransferKind::File, size, "f"}, 3s);
  file_transfer_handle_message(b.ft, chunk(3), 3s);
  acks = only<proto::FileAck>(b.ft.take_messages());
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].contiguous, 40u);
  EXPECT_TRUE(b.ft.take_events().empty());
  EXPECT_FALSE(b.ft.active());
}

TEST(FileTransfers, ReceiverFailures) {
  struct Case {
    const char* what;
    void (*arrange)(MemoryStorage&);
    bool idle;
    TransferError::Kind want;
    void (*later)(MemoryStorage&) = nullptr;  // what a storage that writes later reports, before the next tick
  };
  const Case cases[] = {
      {"write refused", [](MemoryStorage& s) { s.fail_writes = true; }, false, TransferError::Kind::WriteFailed},
      {"finish failed", [](MemoryStorage& s) { s.fail_finish = true; }, false, TransferError::Kind::IncompleteFile},
      {"wrong length", [](MemoryStorage& s) { s.finish_length_delta = -1; }, false,
       TransferError::Kind::IncompleteFile},
      {"silent sender", [](MemoryStorage&) {}, true, TransferError::Kind::Interrupted},
      {"a taken chunk fails later", [](MemoryStorage& s) { s.deferred = true; }, false,
       TransferError::Kind::WriteFailed, [](MemoryStorage& s) { s.fail_later(4); }},
      {"finishing fails later", [](MemoryStorage& s) { s.deferred = s.fail_finish = true; }, false,
       TransferError::Kind::IncompleteFile, [](MemoryStorage& s) { s.complete(4); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Side b(1);
    c.arrange(*b.storage);
    file_transfer_handle_message(b.ft, proto::FileOffer{4, proto::TransferKind::File, 10, "f"}, 1s);
    b.ft.take_messages();
    b.ft.take_events();
    if (c.idle) {
      // The offer came at 1 s: at exactly 20 s of silence the transfer is still active, and only
      // past that does it end as Interrupted.
      file_transfer_tick(b.ft, 21s);
      EXPECT_TRUE(b.ft.active());
      file_transfer_tick(b.ft, 21s + 1ns);
    } else {
      // One 10-byte chunk completes the 10-byte file, so a write and then a finish take place.
      file_transfer_handle_message(b.ft, proto::FileChunk{4, 0, std::vector<uint8_t>(10, 1)}, 1s);
    }
    // A storage that writes later reports its failure only afterwards: nothing is canceled until a
    // tick after that report.
    if (c.later) {
      EXPECT_TRUE(b.ft.take_messages().empty());
      EXPECT_TRUE(b.ft.take_events().empty());
      c.later(*b.storage);
      file_transfer_tick(b.ft, 1s + 10ms);
    }
    EXPECT_EQ(only<proto::FileCancel>(b.ft.take_messages()).size(), 1u);
    auto failed = only_events<TransferFailed>(b.ft.take_events());
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].error.kind, c.want);
    EXPECT_TRUE(failed[0].incoming);
    // The failed file must be thrown away in storage, not left as a partial file.
    EXPECT_TRUE(b.storage->discarded.count(4));
    EXPECT_FALSE(b.ft.active());
  }
}

// A storage that writes on a thread of its own: while it is behind, chunks stay
// unacknowledged (and come again); the final acknowledgement, `Progress` and
// `Received` wait for its `finish` to answer, however long that takes, and
// nothing acknowledges the last chunks meanwhile. A cancel while finishing
// throws the data away and a late answer changes nothing.
TEST(FileTransfers, AStorageThatFinishesLater) {
  for (bool canceled : {false, true}) {
    SCOPED_TRACE(canceled ? "canceled while finishing" : "finished");
    Side b(1);
    b.storage->deferred = true;
    const uint64_t size = 1100 * 3;
    auto data = pattern(size, 5);
    auto chunk = [&](uint32_t i) {
      return proto::FileChunk{7, i, std::vector<uint8_t>(data.begin() + i * 1100, data.begin() + (i + 1) * 1100)};
    };
    file_transfer_handle_message(b.ft, proto::FileOffer{7, proto::TransferKind::File, size, "f"}, 1s);
    b.ft.take_messages();
    b.ft.take_events();
    b.storage->behind = true;
    // The storage is behind, so the chunk is not taken, and `received` stays 0 even though the
    // chunk arrived.
    file_transfer_handle_message(b.ft, chunk(0), 15s);
    EXPECT_EQ(b.ft.incoming.at(7).received, 0u) << "a chunk the storage did not take counts as held";
    // The tick comes 15 s after that chunk, within the 20 s silence limit, so the transfer goes on
    // and acknowledges contiguous 0 again.
    file_transfer_tick(b.ft, 30s);  // a chunk came at 15 s: not a silent sender
    EXPECT_EQ(only<proto::FileAck>(b.ft.take_messages()).back().contiguous, 0u);
    b.storage->behind = false;
    for (uint32_t i = 0; i < 3; ++i) file_transfer_handle_message(b.ft, chunk(i), 30s);
    ASSERT_TRUE(b.ft.incoming.at(7).finishing);
    b.ft.take_messages();
    EXPECT_TRUE(only_events<TransferReceived>(b.ft.take_events()).empty());
    // Repeats while finishing, and a long wait: nothing acknowledged, nothing ends.
    file_transfer_handle_message(b.ft, chunk(2), 31s);
    file_transfer_handle_message(b.ft, proto::FileOffer{7, proto::TransferKind::File, size, "f"}, 31s);
    // 39 s after the last message, a transfer that is finishing neither times out nor acknowledges
    // anything.
    file_transfer_tick(b.ft, 70s);
    EXPECT_TRUE(b.ft.take_messages().empty());
    EXPECT_TRUE(b.ft.take_events().empty());
    EXPECT_TRUE(b.ft.active());
    if (canceled) {
      // A cancel from the peer while finishing throws the data away in storage at once.
      file_transfer_handle_message(b.ft, proto::FileCancel{7}, 71s);
      EXPECT_TRUE(b.storage->discarded.count(7));
      b.storage->complete(7);  // the answer came too late
      // The late answer from storage raises no acknowledgement and no Received; the only event is
      // the CanceledByPeer failure.
      file_transfer_tick(b.ft, 72s);
      EXPECT_TRUE(b.ft.take_messages().empty());
      auto failed = only_events<TransferFailed>(b.ft.take_events());
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].error.kind, TransferError::Kind::CanceledByPeer);
      EXPECT_FALSE(b.ft.active());
      continue;
    }
    b.storage->complete(7);
    file_transfer_tick(b.ft, 71s);
    auto acks = only<proto::FileAck>(b.ft.take_messages());
    ASSERT_EQ(acks.size(), 1u);
    // Once `finish` answers, the final acknowledgement reports all 3 chunks as contiguous with
    // base 0, and Progress then Received follow.
    EXPECT_EQ(acks[0].contiguous, 3u);
    EXPECT_EQ(acks[0].bitmap_base, 0u);
    auto evs = b.ft.take_events();
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<TransferProgress>(evs[0]));
    EXPECT_TRUE(std::holds_alternative<TransferReceived>(evs[1]));
    EXPECT_EQ(b.storage->finished_files.at(7), data);
    EXPECT_FALSE(b.ft.active());
  }
}

TEST(FileTransfers, CancelFromEitherSideAndAbort) {
  Side a(1);
  int closes = 0;
  uint32_t id = file_transfer_offer(a.ft, "o", std::make_unique<BytesSource>(pattern(10, 1), &closes), 10, 1, 1s);
  // An incoming transfer from the peer with the same id.
  file_transfer_handle_message(a.ft, proto::FileOffer{id, proto::TransferKind::File, 10, "i"}, 1s);
  a.ft.take_messages();
  a.ft.take_events();
  file_transfer_cancel(a.ft, id);
  EXPECT_EQ(only<proto::FileCancel>(a.ft.take_messages()).size(), 2u);
  auto failed = only_events<TransferFailed>(a.ft.take_events());
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_FALSE(failed[0].incoming);
  EXPECT_TRUE(failed[1].incoming);
  EXPECT_EQ(failed[0].error.kind, TransferError::Kind::Canceled);
  EXPECT_EQ(closes, 1);

  // The peer's FileCancel: DeclinedByPeer for ours, CanceledByPeer for theirs, nothing sent back.
  id = file_transfer_offer(a.ft, "o2", std::make_unique<BytesSource>(pattern(10, 1)), 10, 1, 1s);
  file_transfer_handle_message(a.ft, proto::FileOffer{id, proto::TransferKind::File, 10, "i2"}, 1s);
  a.ft.take_messages();
  a.ft.take_events();
  // The peer's cancel ends both transfers with that id, reported as DeclinedByPeer and
  // CanceledByPeer, and nothing is sent back.
  file_transfer_handle_message(a.ft, proto::FileCancel{id}, 1s);
  EXPECT_TRUE(a.ft.take_messages().empty());
  failed = only_events<TransferFailed>(a.ft.take_events());
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].error.kind, TransferError::Kind::DeclinedByPeer);
  EXPECT_EQ(failed[1].error.kind, TransferError::Kind::CanceledByPeer);

  file_transfer_offer(a.ft, "o3", std::make_unique<BytesSource>(pattern(10, 1)), 10, 1, 1s);
  file_transfer_handle_message(a.ft, proto::FileOffer{77, proto::TransferKind::File, 10, "i3"}, 1s);
  a.ft.take_messages();
  a.ft.take_events();
  // Aborting everything sends nothing to the peer; each transfer fails with an Other error
  // carrying the given text, which debug_name prints quoted.
  file_transfer_abort_all(a.ft, "session closed");
  EXPECT_TRUE(a.ft.take_messages().empty());
  failed = only_events<TransferFailed>(a.ft.take_events());
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].error, TransferError::other("session closed"));
  EXPECT_EQ(debug_name(failed[0].error), "Other(\"session closed\")");
  EXPECT_FALSE(a.ft.active());
}
