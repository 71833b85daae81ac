#pragma once
// What the program holds for the maker's web API (AppState::api_client): the
// service client's HTTP client and two slots, the token source (filled when
// the store opens) and the application handle (filled by the setup step). The
// requests themselves are sent by api_client/request.h.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/http_client.h"
#include "common/result.h"

namespace velmora::app {

class AppHandle;  // lib/app_handle.h

// Reads and renews the tokens of the application's credential record.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // The stored refresh token; none when there is no (OAuth) record or no token.
  virtual std::optional<std::string> load_refresh_token() = 0;
  // Stores a new token pair and puts the access token into the cache.
  virtual common::Result<void> store_tokens(const std::string& access, const std::string& refresh) = 0;
  // The stored access token (for an API-key record its key).
  virtual std::optional<std::string> load_access_token() = 0;
};

// A slot guarded by its own mutex, holding an optional shared object. A
// holder may keep the lock across a longer step (the token refresh does), and
// `set` then waits until it is released.
template <class T>
class Slot {
 public:
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Replaces the content, releasing what was there.
  void set(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

  // The slot locked for the life of the guard.
  class Guard {
   public:
    explicit Guard(std::unique_lock<std::timed_mutex> lock, std::shared_ptr<T> value)
        : lock_(std::move(lock)), value_(std::move(value)) {}
    const std::shared_ptr<T>& value() const { return value_; }

   private:
    std::unique_lock<std::timed_mutex> lock_;
    std::shared_ptr<T> value_;
  };
  Guard lock() const {
    std::unique_lock lock(mutex_);
    return Guard(std::move(lock), value_);
  }
  // As lock(), giving up at `until`: none when the slot stayed locked till then.
  std::optional<Guard> lock_until(std::chrono::steady_clock::time_point until) const {
    std::unique_lock lock(mutex_, until);
    if (!lock.owns_lock()) return std::nullopt;
    auto value = value_;
    return Guard(std::move(lock), std::move(value));
  }

 private:
  mutable std::timed_mutex mutex_;
  std::shared_ptr<T> value_;
};

struct ServiceClient {
  std::string base_url;
  common::http::Client http;
  Slot<TokenSource> token_source;
  Slot<AppHandle> app_handle;
};

// Fills the token-source slot, dropping the previous source.
inline void set_token_source(ServiceClient& client, std::shared_ptr<TokenSource> source) {
  client.token_source.set(std::move(source));
}

}  // namespace velmora::app
