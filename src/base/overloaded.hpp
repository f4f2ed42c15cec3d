#pragma once
// The visitor of lambdas for std::visit: `std::visit(Overloaded{[](A&) {...}, [](B&) {...}}, v)`.

namespace morvane::base {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace morvane::base
