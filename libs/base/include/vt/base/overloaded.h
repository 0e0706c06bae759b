#pragma once
// One visitor out of several lambdas: std::visit(Overloaded{[](const A&) {...}, [](const B&) {...}}, v).

namespace vt::base {

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace vt::base
