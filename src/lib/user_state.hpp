// The signed-in user. The lock is held only while the id is copied, replaced or
// cleared; it becomes unusable if a holder ends abnormally.
#pragma once
#include <optional>
#include <string>

#include "util/result.hpp"
#include "lib/sync.hpp"

namespace tessaline {

struct UserState {
  Poisonable<std::optional<std::string>> user_id;
};

inline constexpr const char* kUserLockError = "Failed to acquire user state lock";
inline constexpr const char* kNotAuthenticated = "No user is currently authenticated. Please log in.";

// Validates the id as "user_id" and stores it (replacing any signed-in user).
Status set_current_user(UserState& state, const std::string& user_id);
Status clear_current_user(UserState& state);
// A copy of the signed-in user's id.
Result<std::string> get_current_user_id(UserState& state);

}  // namespace tessaline
