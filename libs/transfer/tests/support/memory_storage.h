/*
 * In-memory doubles for the transfer code: MemoryStorage keeps each file id's bytes in maps, and
 * its flags make opening, writing or finishing fail, while BytesSource serves reads from a byte
 * vector. With `deferred` set, `finish` only parks the id in `finishing`. The test then calls
 * `complete` or `fail_later`, and the code under test collects the queued Completions through
 * `take_completions`.
 */
#pragma once
// In-memory storage and sources for driving the transfer machines in tests.
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "vt/transfer/types.h"

namespace vt::transfer::testing {

struct MemoryStorage : TransferStorage {
  // An id stays in open_files from `open` until a successful finish moves its bytes to
  // finished_files.
  std::map<uint32_t, std::vector<uint8_t>> open_files, finished_files;
  std::set<uint32_t> discarded;
  bool refuse_open = false, fail_writes = false, fail_finish = false;
  // Added to the reported length: 10 written bytes with a delta of -1 report 9.
  int64_t finish_length_delta = 0;
  // Like a storage that writes on a thread of its own: `finish` answers later
  // (`complete`), and a chunk may fail after it was taken (`fail_later`).
  bool deferred = false;
  bool behind = false;  // `accepting` says no
  std::vector<Completion> completions;
  std::set<uint32_t> finishing;

  bool accepting(uint32_t) override { return !behind; }
  std::vector<Completion> take_completions() override { return std::exchange(completions, {}); }
  // The deferred `finish` of `id` ends now.
  void complete(uint32_t id) {
    // Ids that are not waiting are ignored: those never deferred, already completed or discarded.
    if (!finishing.erase(id)) return;
    completions.push_back(Completion{id, finish_now(id)});
  }
  void fail_later(uint32_t id) { completions.push_back(Completion{id, std::nullopt}); }

  bool open(uint32_t id, const std::string&, uint8_t) override {
    if (refuse_open) return false;
    // Reopening an id empties its bytes.
    open_files[id].clear();
    return true;
  }
  bool write_at(uint32_t id, uint64_t offset, std::span<const uint8_t> bytes) override {
    if (fail_writes || !open_files.count(id)) return false;
    auto& f = open_files[id];
    // Writes past the end grow the file with zero bytes: 4 bytes at offset 8 of an empty file give
    // 12.
    if (f.size() < offset + bytes.size()) f.resize(offset + bytes.size());
    std::copy(bytes.begin(), bytes.end(), f.begin() + static_cast<std::ptrdiff_t>(offset));
    return true;
  }
  std::optional<Finished> finish(uint32_t id) override {
    if (deferred) {
      finishing.insert(id);
      return std::nullopt;
    }
    return finish_now(id);
  }
  Finished finish_now(uint32_t id) {
    auto it = open_files.find(id);
    // With fail_finish the bytes stay in open_files and the result is {false, 0}.
    if (it == open_files.end() || fail_finish) return {false, 0};
    uint64_t len = it->second.size() + static_cast<uint64_t>(finish_length_delta);
    finished_files[id] = std::move(it->second);
    open_files.erase(it);
    return {true, len};
  }
  void discard(uint32_t id) override {
    finishing.erase(id);
    open_files.erase(id);
    finished_files.erase(id);
    discarded.insert(id);
  }
};

struct BytesSource : FileSource {
  std::vector<uint8_t> bytes;
  int* closes = nullptr;
  bool shrink = false;
  explicit BytesSource(std::vector<uint8_t> b, int* c = nullptr) : bytes(std::move(b)), closes(c) {}
  std::optional<std::vector<uint8_t>> read_at(uint64_t offset, std::size_t length) override {
    if (shrink || offset + length > bytes.size()) return std::nullopt;
    return std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
  }
  void close() override {
    if (closes) ++*closes;
  }
};

}  // namespace vt::transfer::testing
