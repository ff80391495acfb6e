// The system's store of secrets, one secret per (service, account) pair. On Linux it is the Secret
// Service over D-Bus (keychain_libsecret.cc); tests use FakeKeychain. A missing item is told apart
// from every other failure, because callers treat "nothing stored" as an answer, not an error.
//
// Implementations may be called from any thread. Secrets pass through as values and are never
// logged: KeychainError texts name the failure, never the secret.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

struct KeychainError {
  enum class Kind {
    kPlatformFailure,  // the store answered with an error
    kNoStorageAccess,  // the store could not be reached or is locked
    kNoEntry,          // no item for this (service, account)
    kBadEncoding,      // the stored secret is not UTF-8
    kTooLong,          // an attribute is longer than the store allows
    kInvalid,          // an attribute the store refuses
    kAmbiguous,        // more than one item matches
  };
  Kind kind = Kind::kPlatformFailure;
  std::string detail;  // the system's description, or the attribute's name / the matches
  std::string reason;  // kInvalid: why; kTooLong: the limit in decimal

  // The store's own failure texts, e.g. "No matching entry found in secure storage".
  std::string to_string() const;
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  // Creates the item or replaces its secret.
  virtual std::expected<void, KeychainError> set_password(std::string_view service,
                                                          std::string_view account,
                                                          std::string_view secret) = 0;
  virtual std::expected<std::string, KeychainError> get_password(std::string_view service,
                                                                 std::string_view account) = 0;
  // kNoEntry when there was nothing to delete.
  virtual std::expected<void, KeychainError> delete_password(std::string_view service,
                                                             std::string_view account) = 0;
};

// The Secret Service through libsecret. Every call fails with kNoStorageAccess where no Secret
// Service runs (no session bus, or nothing answers on it).
std::unique_ptr<Keychain> make_libsecret_keychain();

// An in-memory store for tests that records every call. `refuse` makes every call fail with the
// given error, as a store that is not there or is locked would.
class FakeKeychain final : public Keychain {
 public:
  struct Call {
    std::string op;  // "set", "get" or "delete"
    std::string service;
    std::string account;
    friend bool operator==(const Call&, const Call&) = default;
  };

  std::expected<void, KeychainError> set_password(std::string_view service,
                                                  std::string_view account,
                                                  std::string_view secret) override;
  std::expected<std::string, KeychainError> get_password(std::string_view service,
                                                         std::string_view account) override;
  std::expected<void, KeychainError> delete_password(std::string_view service,
                                                     std::string_view account) override;

  void refuse(std::optional<KeychainError> error) {
    std::lock_guard lock(mu_);
    refusal_ = std::move(error);
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The stored items, (service, account) -> secret.
  std::map<std::pair<std::string, std::string>, std::string> items() const {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<KeychainError> refusal_;                              // Guarded by mu_.
  std::vector<Call> calls_;                                           // Guarded by mu_.
  std::map<std::pair<std::string, std::string>, std::string> items_;  // Guarded by mu_.
};

}  // namespace platform
