// The managed-state registry: shared objects that commands look up by type (the sync object, the
// local-files state). Registration happens while the application is built and from the setup hook;
// lookups happen from any thread. Every member takes the registry's mutex for its own duration.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace shell {

namespace detail {
template <class T>
concept NamedState = requires {
  { T::kStateName } -> std::convertible_to<std::string_view>;
};
}  // namespace detail

// The name an error gives for state T: T::kStateName when the type declares one ("sync",
// "local"), else the compiler's name of the type.
template <class T>
std::string state_name() {
  if constexpr (detail::NamedState<T>) {
    return std::string(T::kStateName);
  } else {
    return typeid(T).name();
  }
}

// "state `{}` is not registered", the error of a lookup of a state that was never managed.
std::string state_not_registered(std::string_view state);
// The same for a command that needed the state: "state `{}` is not registered for command `{}`".
std::string state_not_registered(std::string_view state, std::string_view command);

class StateRegistry {
 public:
  // Registers `value` under its type. Returns false (and keeps the first) when a state of that type
  // is registered already.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    return states_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The state of type T, or state_not_registered(state_name<T>()).
  template <class T>
  std::expected<std::shared_ptr<T>, std::string> get() const {
    std::lock_guard lock(mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return std::unexpected(state_not_registered(state_name<T>()));
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

  template <class T>
  bool has() const {
    std::lock_guard lock(mu_);
    return states_.contains(std::type_index(typeid(T)));
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::any> states_;  // Guarded by mu_.
};

}  // namespace shell
