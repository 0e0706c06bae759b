#pragma once
// Accessors shared by the tagged unions of the program (commands, events):
// a struct holding `Value value;` (a std::variant) derives from
// `Tagged<Self>` to get `index`, `is<T>` and `get_if<T>`.
#include <cstddef>
#include <variant>

namespace vt::base {

template <typename Self>
struct Tagged {
  // The kind's number: its place in the variant.
  std::size_t index() const { return self().value.index(); }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(self().value);
  }
  template <typename T>
  T* get_if() {
    return std::get_if<T>(&static_cast<Self&>(*this).value);
  }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&self().value);
  }

 private:
  const Self& self() const { return static_cast<const Self&>(*this); }
};

}  // namespace vt::base
