// Managed state: one value per type for the life of the core, handed to any
// command that asks for that type. Registering a type twice is a programming error.
#pragma once
#include <memory>
#include <mutex>
#include <stdexcept>
#include <typeindex>
#include <unordered_map>

namespace tessaline {

class StateMap {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> l(mutex_);
    auto [it, inserted] = values_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)));
    if (!inserted) throw std::logic_error(std::string("state already managed: ") + typeid(T).name());
  }

  template <class T>
  T& get() const {
    std::lock_guard<std::mutex> l(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) throw std::logic_error(std::string("state not managed: ") + typeid(T).name());
    return *static_cast<T*>(it->second.get());
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace tessaline
