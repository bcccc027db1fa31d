/*
 * Stores, clears and hands out one optional user id, taking its lock for each operation and
 * turning a poisoned lock into an error result.
 */
#include "lib/user_state.hpp"

#include "util/ids.hpp"

namespace tessaline {

Status set_current_user(UserState& state, const std::string& user_id) {
  // Validation comes before the lock, so a rejected id leaves the current user in place.
  auto valid = ids::sanitize_id(user_id, "user_id");
  if (!valid) return std::move(valid).take_error();
  auto guard = state.user_id.lock();
  if (!guard) return err(kUserLockError);
  (*guard)->emplace(std::move(valid).value());
  return ok();
}

Status clear_current_user(UserState& state) {
  auto guard = state.user_id.lock();
  if (!guard) return err(kUserLockError);
  (*guard)->reset();
  return ok();
}

Result<std::string> get_current_user_id(UserState& state) {
  auto guard = state.user_id.lock();
  if (!guard) return err(kUserLockError);
  const std::optional<std::string>& id = **guard;
  if (!id) return err(kNotAuthenticated);
  return *id;
}

}  // namespace tessaline
