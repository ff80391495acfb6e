/*
 * Turns a KeychainError into readable text and gives the in-memory store its behaviour. Each store
 * operation takes the same path under one mutex: record the call, give back the preset refusal if
 * there is one, and only then touch the item map.
 */
#include "platform/keychain.h"

namespace platform {

std::string KeychainError::to_string() const {
  switch (kind) {
    case Kind::kPlatformFailure: return "Platform secure storage failure: " + detail;
    case Kind::kNoStorageAccess: return "Couldn't access platform secure storage: " + detail;
    case Kind::kNoEntry: return "No matching entry found in secure storage";
    case Kind::kBadEncoding: return "Data is not UTF-8 encoded";
    // Here `reason` carries the limit as text: detail "service" with reason "255" gives "Attribute
    // 'service' is longer than platform limit of 255 chars".
    case Kind::kTooLong:
      return "Attribute '" + detail + "' is longer than platform limit of " + reason + " chars";
    case Kind::kInvalid: return "Attribute " + detail + " is invalid: " + reason;
    case Kind::kAmbiguous: return "Entry is matched by " + detail + " credentials: " + reason;
  }
  // Reached only if `kind` holds a value outside the enumerators. The switch has no default, so
  // compilers can warn when a new kind lacks a case.
  return "Platform secure storage failure: " + detail;
}

std::expected<void, KeychainError> FakeKeychain::set_password(std::string_view service,
                                                              std::string_view account,
                                                              std::string_view secret) {
  std::lock_guard lock(mu_);
  calls_.push_back({"set", std::string(service), std::string(account)});
  // The call is logged before this check, so a refused one still shows in calls() while items_
  // stays unchanged.
  if (refusal_) return std::unexpected(*refusal_);
  items_[{std::string(service), std::string(account)}] = std::string(secret);
  return {};
}

std::expected<std::string, KeychainError> FakeKeychain::get_password(std::string_view service,
                                                                     std::string_view account) {
  std::lock_guard lock(mu_);
  calls_.push_back({"get", std::string(service), std::string(account)});
  if (refusal_) return std::unexpected(*refusal_);
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end())
    return std::unexpected(KeychainError{KeychainError::Kind::kNoEntry, {}, {}});
  return it->second;
}

std::expected<void, KeychainError> FakeKeychain::delete_password(std::string_view service,
                                                                 std::string_view account) {
  std::lock_guard lock(mu_);
  calls_.push_back({"delete", std::string(service), std::string(account)});
  if (refusal_) return std::unexpected(*refusal_);
  // Keys are unique, so erase returns 1 or 0, and 0 means nothing was stored.
  if (items_.erase({std::string(service), std::string(account)}) == 0) {
    return std::unexpected(KeychainError{KeychainError::Kind::kNoEntry, {}, {}});
  }
  return {};
}

}  // namespace platform
