// Sink: a non-owning reference to a callable that consumes the items a producer pushes
// (features, strings, carved headers). Two pointers wide, passed by value, no allocation.
//
// The callable answers whether it wants more: `bool` (false asks the producer to stop)
// or `void` (always more). A producer stops soon after a false answer; it is allowed to
// push a few more items before it notices, so a sink that has asked to stop ignores them.
//
// Like any function reference it must not outlive the callable it refers to; passing a
// lambda directly as an argument is the intended use:
//   extractor.extract_file_features([&](const Feature& f, const Address& a) { set.add(f, a); });
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace velk::util {

template <typename... Args>
class Sink {
 public:
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Sink> && std::is_invocable_v<F&, Args...>)
  Sink(F&& f) noexcept  // NOLINT: implicit on purpose, so lambdas pass directly
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_(&invoke<std::remove_reference_t<F>>) {}

  Sink(const Sink&) noexcept = default;
  Sink& operator=(const Sink&) noexcept = default;

  // Pushes one item; answers false when the consumer wants no more.
  bool operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  template <typename F>
  static bool invoke(void* object, Args... args) {
    F& f = *static_cast<F*>(object);
    if constexpr (std::is_void_v<std::invoke_result_t<F&, Args...>>) {
      f(std::forward<Args>(args)...);
      return true;
    } else {
      return static_cast<bool>(f(std::forward<Args>(args)...));
    }
  }

  void* object_;
  bool (*call_)(void*, Args...);
};

}  // namespace velk::util
