#include "vt/client/receive_store.h"

#include "support/gated_sink.h"

#include <gtest/gtest.h>

#include "vt/testing/temp_dir.h"
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "vt/base/files.h"
#include "vt/base/utf8.h"
#include "vt/transfer/file_transfers.h"

namespace fs = std::filesystem;
using vt::client::FileSourceBytes;
using vt::client::FileSourceFile;
using vt::client::ReceivedBytes;
using vt::client::ReceivedFile;
using vt::client::ReceiveStore;
using vt::testing::TempDir;

namespace {


std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::string read_all(const fs::path& p) { return *vt::base::read_file(p); }

fs::path received_path(ReceiveStore& store, uint32_t id) {
  auto r = store.take_received(id);
  EXPECT_TRUE(r.has_value());
  return r ? std::get<ReceivedFile>(*r).path : fs::path{};
}

}  // namespace

TEST(ReceiveStore, FilesGoThroughAPartFileToFreeFinalNames) {
  TempDir d;
  auto dir = d.path() / "new" / "Downloads";  // created on the first transfer
  ReceiveStore store(dir);
  EXPECT_EQ(ReceiveStore::part_file_name(42), ".vantrel-0000002a.part");

  for (uint32_t id : {42u, 43u, 44u}) {
    ASSERT_TRUE(store.open(id, "photo.jpg", 1));
    EXPECT_TRUE(fs::exists(dir / ReceiveStore::part_file_name(id)));
    // Chunks in any order leave holes that later chunks fill.
    ASSERT_TRUE(store.write_at(id, 3, bytes_of("def")));
    ASSERT_TRUE(store.write_at(id, 0, bytes_of("abc")));
    auto fin = store.finish(id);
    ASSERT_TRUE(fin && fin->ok);
    EXPECT_EQ(fin->stored_length, 6u);
    EXPECT_FALSE(fs::exists(dir / ReceiveStore::part_file_name(id)));
  }
  EXPECT_EQ(received_path(store, 42), dir / "photo.jpg");
  EXPECT_EQ(received_path(store, 43), dir / "photo 2.jpg");
  EXPECT_EQ(received_path(store, 44), dir / "photo 3.jpg");
  EXPECT_EQ(read_all(dir / "photo 3.jpg"), "abcdef");
  EXPECT_FALSE(store.take_received(44));

  ASSERT_TRUE(store.open(7, "notes", 1));
  ASSERT_TRUE(store.open(8, "notes", 1));
  store.finish(7);
  store.finish(8);
  EXPECT_EQ(received_path(store, 8), dir / "notes 2");
}

TEST(ReceiveStore, NeverReplacesExistingFilesOrFollowsLinks) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows users cannot make links without a privilege (nor can Wine): links are tried on Linux";
#endif
  TempDir d;
  ReceiveStore store(d.path());
  // A dangling link at the wanted name: chosen as free, but the move must not
  // go through it; the next free name is used.
  fs::create_symlink(d.path() / "nowhere", d.path() / "a.txt");
  ASSERT_TRUE(store.open(1, "a.txt", 1));
  ASSERT_TRUE(store.write_at(1, 0, bytes_of("x")));
  ASSERT_TRUE(store.finish(1)->ok);
  EXPECT_EQ(received_path(store, 1), d.path() / "a 2.txt");
  EXPECT_TRUE(fs::is_symlink(d.path() / "a.txt"));
  EXPECT_FALSE(fs::exists(d.path() / "nowhere"));

  // A link planted at the temporary name is refused, not followed.
  fs::create_symlink(d.path() / "victim", d.path() / ReceiveStore::part_file_name(9));
  EXPECT_FALSE(store.open(9, "b.txt", 1));
  EXPECT_FALSE(fs::exists(d.path() / "victim"));
}

TEST(ReceiveStore, PicturesStayInMemoryAndFilesNeedAFolder) {
  ReceiveStore store(std::nullopt);
  EXPECT_FALSE(store.open(1, "file.bin", 1));
  ASSERT_TRUE(store.open(2, "Image.png", 2));
  ASSERT_TRUE(store.write_at(2, 2200, std::vector<uint8_t>(1100, 0xAB)));
  EXPECT_FALSE(store.write_at(2, UINT64_MAX - 3, bytes_of("toolong")));  // offset + length overflows
  auto fin = store.finish(2);
  ASSERT_TRUE(fin && fin->ok);
  EXPECT_EQ(fin->stored_length, 3300u);
  auto got = std::get<ReceivedBytes>(*store.take_received(2)).bytes;
  EXPECT_EQ(got.size(), 3300u);
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(got[2199], 0);
  EXPECT_EQ(got[2200], 0xAB);
  EXPECT_FALSE(store.write_at(99, 0, bytes_of("x")));
  EXPECT_FALSE(store.finish(99)->ok);
}

TEST(ReceiveStore, DiscardLeavesNoPartFileAndARefusedNameKeepsTheFile) {
  TempDir d;
  {
    ReceiveStore store(d.path());
    ASSERT_TRUE(store.open(5, "x.bin", 1));
    store.discard(5);
    EXPECT_FALSE(fs::exists(d.path() / ReceiveStore::part_file_name(5)));

    // The system refuses the final name (here its folder is missing): the
    // whole file is kept under a plain name, and the reason is told.
#ifdef _WIN32
    // Windows resolves ".." without looking at the folder before it.
    const std::string refused = "sub/y.bin";
#else
    const std::string refused = "sub/../y.bin";  // names reach the store sanitized; this one is hostile
#endif
    for (uint32_t id : {6u, 8u}) {
      ASSERT_TRUE(store.open(id, refused, 1));
      ASSERT_TRUE(store.write_at(id, 0, bytes_of("whole")));
      auto fin = store.finish(id);
      ASSERT_TRUE(fin && fin->ok);
      EXPECT_EQ(fin->stored_length, 5u);
      EXPECT_FALSE(fs::exists(d.path() / ReceiveStore::part_file_name(id)));
      auto received = store.take_received(id);
      ASSERT_TRUE(received);
      const auto& file = std::get<ReceivedFile>(*received);
      EXPECT_EQ(file.path, d.path() / (id == 6 ? "File.bin" : "File 2.bin"));
      EXPECT_FALSE(file.name_refused.empty());
      EXPECT_EQ(read_all(file.path), "whole");
    }

    // A store dropped mid-transfer removes its part files.
    ASSERT_TRUE(store.open(7, "z.bin", 1));
  }
  EXPECT_FALSE(fs::exists(d.path() / ReceiveStore::part_file_name(7)));
}

TEST(ReceiveStore, FallbackNamesKeepOnlyPlainExtensions) {
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {"CONIN$.txt", "File.txt"}, {"CONIN$", "File"},         {"a.tar.gz", "File.gz"},
      {".bashrc", "File"},        {"x.t\xC3\xBCt", "File"}, {"x.", "File"},
      {"x.abcdefghijklmnopq", "File"},
  };
  for (const auto& c : cases) EXPECT_EQ(vt::client::fallback_file_name(c.name), c.want) << c.name;
}

TEST(FileSources, GiveExactlyTheBytesAskedOrNothing) {
  TempDir d;
  auto p = d.path() / "src.bin";
  ASSERT_TRUE(vt::base::write_file_atomic(p, std::string_view("0123456789")));
  auto f = FileSourceFile::open(p);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f->read_at(2, 3), bytes_of("234"));
  EXPECT_EQ(*f->read_at(10, 0), bytes_of(""));
  EXPECT_FALSE(f->read_at(8, 3));  // past the end: the file shrank or changed
  EXPECT_FALSE(FileSourceFile::open(d.path() / "missing"));

  FileSourceBytes m(bytes_of("abcdef"));
  EXPECT_EQ(*m.read_at(4, 2), bytes_of("ef"));
  EXPECT_FALSE(m.read_at(5, 2));
  EXPECT_FALSE(m.read_at(UINT64_MAX, 2));
}

namespace {

// The store's completions, waited for (generously) until there is one.
std::vector<vt::transfer::TransferStorage::Completion> completions(ReceiveStore& store) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto c = store.take_completions();
    if (!c.empty() || std::chrono::steady_clock::now() > until) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

// With a writer, nothing the store does waits for the disk: chunks are taken while
// the sink is held, up to the queue's bound, and `finish` answers later. Once the
// disk answers, the file is whole and under its final name, the part file gone.
TEST(ReceiveStore, AWriterTakesTheDiskWorkOffTheCaller) {
  TempDir d;
  auto gate = std::make_shared<vt::test::Gate>();
  ReceiveStore store(d.path(), std::make_shared<vt::client::FileWriter>(), vt::test::gated_sinks(gate));
  ASSERT_TRUE(store.open(3, "big.bin", 1));
  std::vector<uint8_t> content;
  const std::size_t chunk = 64 * 1024;
  while (store.accepting(3)) {
    std::vector<uint8_t> bytes(chunk);
    for (std::size_t i = 0; i < chunk; ++i) bytes[i] = static_cast<uint8_t>((content.size() + i) * 13 / 7);
    ASSERT_TRUE(store.write_at(3, content.size(), bytes));
    content.insert(content.end(), bytes.begin(), bytes.end());
  }
  EXPECT_GE(content.size(), ReceiveStore::max_queued_bytes - chunk);
  EXPECT_LE(content.size(), ReceiveStore::max_queued_bytes + chunk);
  ASSERT_TRUE(gate->held_within(std::chrono::seconds(60)));
  EXPECT_FALSE(store.finish(3));
  EXPECT_TRUE(store.take_completions().empty());
  gate->release();
  auto done = completions(store);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].id, 3u);
  ASSERT_TRUE(done[0].finished);
  EXPECT_TRUE(done[0].finished->ok);
  EXPECT_EQ(done[0].finished->stored_length, content.size());
  EXPECT_TRUE(store.accepting(3));
  EXPECT_EQ(received_path(store, 3), d.path() / "big.bin");
  EXPECT_EQ(read_all(d.path() / "big.bin"), std::string(content.begin(), content.end()));
  EXPECT_FALSE(fs::exists(d.path() / ReceiveStore::part_file_name(3)));
}

// Failures the writer meets come back as completions, once; nothing is left on the disk.
TEST(ReceiveStore, AWritersFailuresComeBackAndLeaveNothing) {
  for (bool fail_write : {true, false}) {
    SCOPED_TRACE(fail_write ? "a write fails" : "finishing fails");
    TempDir d;
    ReceiveStore store(d.path(), std::make_shared<vt::client::FileWriter>(), vt::test::gated_sinks(nullptr, fail_write, !fail_write));
    ASSERT_TRUE(store.open(4, "x.bin", 1));
    ASSERT_TRUE(store.write_at(4, 0, bytes_of("abc")));
    ASSERT_TRUE(store.write_at(4, 3, bytes_of("def")));
    if (fail_write) {
      auto done = completions(store);
      ASSERT_EQ(done.size(), 1u) << "one report of the failed writes";
      EXPECT_FALSE(done[0].finished);
      store.discard(4);
    } else {
      EXPECT_FALSE(store.finish(4));
      auto done = completions(store);
      ASSERT_EQ(done.size(), 1u);
      ASSERT_TRUE(done[0].finished);
      EXPECT_FALSE(done[0].finished->ok);
      EXPECT_FALSE(store.take_received(4));
    }
    // The writer has done the discard once another job after it has run.
    ASSERT_TRUE(store.open(5, "y.bin", 1));
    store.finish(5);
    completions(store);
    EXPECT_FALSE(fs::exists(d.path() / ReceiveStore::part_file_name(4)));
    EXPECT_FALSE(fs::exists(d.path() / "x.bin"));
  }
}

namespace {

struct Arrival {
  std::optional<fs::path> path;  // none: the transfer failed
  std::string reported_name;
};

// A host's offer of `data` under the name `offered`, carried message by message
// to `receiver`, whose storage is `store` on disk.
Arrival receive_offer(ReceiveStore* store, vt::transfer::FileTransfers& receiver, const std::string& offered,
                      const std::vector<uint8_t>& data) {
  using namespace std::chrono_literals;
  using namespace vt::transfer;
  // Each offer with an id of its own, as one host's offers have.
  static uint32_t last_id = 77;
  last_id += 100;
  FileTransfers host = new_file_transfers(std::make_unique<ReceiveStore>(std::nullopt), last_id);
  vt::base::SessionTime now = 1s;
  const uint32_t id =
      file_transfer_offer(host, offered, std::make_unique<FileSourceBytes>(data), data.size(), 1, now);
  for (int step = 0; step < 20000; ++step) {
    now += 5ms;
    if (step % 10 == 0) {
      file_transfer_tick(host, now);
      file_transfer_tick(receiver, now);
    }
    for (auto& m : host.take_messages()) file_transfer_handle_message(receiver, m, now);
    for (auto& m : receiver.take_messages()) file_transfer_handle_message(host, m, now);
    for (auto& e : receiver.take_events()) {
      if (auto* r = std::get_if<TransferReceived>(&e); r && r->id == id) return {received_path(*store, id), r->name};
      if (auto* f = std::get_if<TransferFailed>(&e); f && f->id == id) return {std::nullopt, f->name};
    }
  }
  ADD_FAILURE() << "no end of the transfer";
  return {};
}

}  // namespace

// Offered names that once lost the file (too long in bytes for the file system,
// so that the final move failed) or reached the terminal and the file system
// raw (controls, bidirectional overrides, Windows device names).
TEST(ReceiveStore, HostileOfferedNamesArriveUnderSafeNames) {
  TempDir d;
  auto owned = std::make_unique<ReceiveStore>(d.path());
  ReceiveStore* store = owned.get();
  auto receiver = vt::transfer::new_file_transfers(std::move(owned), 5000);
  std::vector<uint8_t> data(100 * 1024);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);

  std::string emoji_name;
  for (int i = 0; i < 140; ++i) emoji_name += "\xF0\x9F\x98\x80";  // 140 characters, 560 bytes
  emoji_name += ".txt";
  struct Case {
    std::string offered;
    std::string stored_suffix;  // the end of the stored name
  };
  const Case cases[] = {
      {emoji_name, "\xF0\x9F\x98\x80.txt"},
      {emoji_name, "\xF0\x9F\x98\x80 2.txt"},  // a second copy beside it, still within the limit
      {"a\nb\x1B[31mc", "a-b-[31mc"},
      {"invoice\xE2\x80\xAE" "fdp.exe", "invoice-fdp.exe"},
      {"CON.txt", "_CON.txt"},
      {"CONIN$", "_CONIN$"},
      {"CONOUT$", "_CONOUT$"},
      {"CONIN$.txt", "_CONIN$.txt"},
      {"lpt\xC2\xB9.log", "_lpt\xC2\xB9.log"},
      {"notes. ", "notes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    Arrival got = receive_offer(store, receiver, c.offered, data);
    ASSERT_TRUE(got.path) << "the transfer failed";
    const std::string name = vt::base::utf8_from_path(got.path->filename());
    EXPECT_TRUE(name.ends_with(c.stored_suffix)) << name;
    EXPECT_EQ(got.path->parent_path(), d.path());
    EXPECT_LE(name.size(), vt::base::kMaxFileNameBytes);
    EXPECT_FALSE(vt::base::has_control_or_bidi(name));
    EXPECT_FALSE(vt::base::has_control_or_bidi(got.reported_name));  // the name events and console lines show
    auto stored = vt::base::read_file(*got.path);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, std::string(data.begin(), data.end()));
  }
  // Nothing else was left in the folder (no part files).
  int entries = 0;
  for (const auto& e : fs::directory_iterator(d.path())) (void)e, ++entries;
  EXPECT_EQ(entries, static_cast<int>(std::size(cases)));
}
