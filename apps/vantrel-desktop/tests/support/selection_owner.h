#pragma once
// X clients of the test's own that own the CLIPBOARD selection of $DISPLAY
// the way slow programs do: one that keeps every request until the test
// lets it answer, and one that answers a text in INCR parts with a pause
// before each part.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace vt::app::testing {

struct SelectionOwnerOptions {
  bool gated = false;           // keep every request until `open_gate`
  std::string text;             // offered as UTF8_STRING
  std::size_t part = 64;        // INCR part size in bytes
  std::chrono::milliseconds pause{300};  // before each part
};

class SelectionOwner {
 public:
  explicit SelectionOwner(SelectionOwnerOptions options);
  ~SelectionOwner();
  SelectionOwner(const SelectionOwner&) = delete;
  SelectionOwner& operator=(const SelectionOwner&) = delete;
  // INCR parts sent so far (the empty last part included).
  int parts_sent() const;
  // Selection requests received so far (answered or kept).
  int requests_heard() const;
  // A gated owner answers the requests it kept, and every later one.
  void open_gate();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vt::app::testing
