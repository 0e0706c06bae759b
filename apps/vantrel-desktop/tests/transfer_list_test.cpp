/*
 * Exercises the session's transfer list: how outgoing drops and incoming files become rows, how
 * progress, sent, received and failed events find their row by id or by name, how finished rows
 * are pruned by time, and how dropped paths are split into files and folders. Every call takes the
 * row vector, the event, the language for texts and a clock time, and the apply call returns
 * whether the event was a transfer event.
 */
#include "session/transfer_list.h"

#include <gtest/gtest.h>

#include <fstream>

#include "vt/testing/temp_dir.h"

namespace vt::app {
namespace {
using namespace std::chrono_literals;
using Ev = client::SessionEvent;
using Clock = std::chrono::steady_clock;

// Placed 1000 s after the clock's zero so that the test can step back 5 s without going below it.
const Clock::time_point list_t0 = Clock::time_point{} + 1000s;

// Builds a progress event of one of two bytes by default; the argument order differs from the
// field order of TransferStarted.
Ev progress(std::string name, uint32_t id, bool incoming, uint64_t done = 1, uint64_t total = 2, uint8_t kind = 1) {
  return Ev::TransferStarted{std::move(name), done, total, id, kind, incoming};
}

TEST(TransferList, OutgoingRowsTakeTheirIdsInDropOrder) {
  std::vector<TransferRow> rows;
  push_transfer_row(rows, "a.txt", list_t0);
  push_transfer_row(rows, "a.txt", list_t0);
  // Waiting rows of the same name take ids in drop order: id 7 claims the first, id 9 the second,
  // and the later id 7 event updates the first to 2 of 2.
  EXPECT_TRUE(apply_transfer_event(rows, progress("a.txt", 7, false), Language::English, list_t0));
  EXPECT_TRUE(apply_transfer_event(rows, progress("a.txt", 9, false), Language::English, list_t0));
  EXPECT_TRUE(apply_transfer_event(rows, progress("a.txt", 7, false, 2, 2), Language::English, list_t0));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, 7u);
  EXPECT_EQ(rows[1].id, 9u);
  const auto& p = std::get<TransferState::InProgress>(rows[0].state.value);
  EXPECT_EQ(p.done, 2u);
  // an outgoing event that matches no row, and an incoming file, get rows of their own
  apply_transfer_event(rows, progress("b.txt", 11, false), Language::English, list_t0);
  apply_transfer_event(rows, progress("a.txt", 7, true), Language::English, list_t0);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_TRUE(rows[3].incoming);

  // Completion events find their row by id and direction: id 9 finishes row 1, and the received id
  // 7 goes to the incoming row 3 with its saved path.
  EXPECT_TRUE(apply_transfer_event(rows, Ev::FileSent{"a.txt", 9}, Language::English, list_t0));
  EXPECT_TRUE(std::holds_alternative<TransferState::Done>(rows[1].state.value));
  EXPECT_TRUE(apply_transfer_event(rows, Ev::FileReceived{"a.txt", client::ReceivedFile{"/d/a.txt"}, 7},
                                   Language::English, list_t0));
  EXPECT_EQ(std::get<TransferState::Done>(rows[3].state.value).path, std::filesystem::path("/d/a.txt"));
}

TEST(TransferList, EventsThatListNothingAreStillConsumed) {
  std::vector<TransferRow> rows;
  // A kind 2 transfer and a received block of bytes list no row, yet both count as consumed;
  // Stalled is not a transfer event and returns false.
  EXPECT_TRUE(apply_transfer_event(rows, progress("clip", 3, true, 1, 2, 2), Language::English, list_t0));
  EXPECT_TRUE(apply_transfer_event(rows, Ev::FileReceived{"clip", client::ReceivedBytes{{1, 2}}, 3},
                                   Language::English, list_t0));
  EXPECT_TRUE(rows.empty());
  EXPECT_FALSE(apply_transfer_event(rows, Ev::Stalled{}, Language::English, list_t0));
}

TEST(TransferList, FailuresShowTheirText) {
  using K = transfer::TransferError::Kind;
  struct Case {
    transfer::TransferError error;
    Language language;
    const char* text;
  };
  const Case cases[] = {
      {transfer::TransferError::of(K::Canceled), Language::English, "Canceled"},
      {transfer::TransferError::of(K::CanceledByPeer), Language::English, "Declined by the other computer"},
      {transfer::TransferError::of(K::NotResponding), Language::Italian, "Interrotto"},
      {transfer::TransferError::of(K::WriteFailed), Language::English, "Couldn't be saved"},
      {transfer::TransferError::of(K::IncompleteFile), Language::English, "The file changed while sending"},
      {transfer::TransferError::other("file too large"), Language::English, "Interrupted: file too large"},
  };
  for (const Case& c : cases) EXPECT_EQ(transfer_error_text(c.language, c.error), c.text);

  std::vector<TransferRow> rows;
  push_transfer_row(rows, "x", list_t0);
  const auto canceled = transfer::TransferError::of(K::Canceled);
  // without an id: the waiting row of that name fails, else a failed row is added
  apply_transfer_event(rows, Ev::TransferFailed{"x", canceled, std::nullopt, false}, Language::English, list_t0);
  apply_transfer_event(rows, Ev::TransferFailed{"y", canceled, std::nullopt, true}, Language::English, list_t0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(std::get<TransferState::Failed>(rows[0].state.value).text, "Canceled");
  EXPECT_TRUE(rows[1].incoming);
}

TEST(TransferList, FinishedRowsGoEightSecondsAfterTheirLastChange) {
  std::vector<TransferRow> rows;
  push_transfer_row(rows, "running", list_t0);
  apply_transfer_event(rows, Ev::TransferFailed{"done", transfer::TransferError::of(
                                                             transfer::TransferError::Kind::Canceled),
                                                std::nullopt, false},
                       Language::English, list_t0);
  // A finished row stays until 8 s after its last change (7.9 s keeps it, 8 s removes it), while a
  // running row is never pruned.
  prune_finished_transfers(rows, list_t0 + 7900ms);
  EXPECT_EQ(rows.size(), 2u);
  prune_finished_transfers(rows, list_t0 - 5s);  // a clock that went back keeps them
  EXPECT_EQ(rows.size(), 2u);
  prune_finished_transfers(rows, list_t0 + 8s);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "running");
}

TEST(TransferList, DroppedPathsAreSortedIntoFilesAndFolders) {
  vt::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "Photos");
  std::ofstream(dir.path() / "a.txt") << "a";
  // Paths that do not exist are dropped; folders are listed by their last name, the root stays
  // "/", and a trailing slash still gives "Photos".
  const auto got = split_dropped_paths(
      {dir.path() / "a.txt", dir.path() / "Photos", dir.path() / "gone", "/", dir.path() / "Photos/"});
  EXPECT_EQ(got.files, std::vector<std::filesystem::path>{dir.path() / "a.txt"});
  EXPECT_EQ(got.folders, (std::vector<std::string>{"Photos", "/", "Photos"}));
}

}  // namespace
}  // namespace vt::app
