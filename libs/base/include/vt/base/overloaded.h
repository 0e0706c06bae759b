#pragma once
// One visitor from several lambdas, for std::visit over a variant:
//   std::visit(vt::base::Overloaded{[](const A&) {...}, [](const B&) {...}}, v);

namespace vt::base {

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace vt::base
