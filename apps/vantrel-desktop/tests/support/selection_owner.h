#pragma once
// X clients of the test's own that own the CLIPBOARD selection of $DISPLAY
// the way slow programs do: one that takes the selection and never answers,
// and one that answers a text in INCR parts with a pause before each part.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace vt::app::testing {

struct SelectionOwnerOptions {
  bool silent = false;          // never answer any request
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

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vt::app::testing
