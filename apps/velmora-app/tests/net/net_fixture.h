#pragma once
// Shared pieces of the application's network tests: an AppState pointed at a
// fake web API over TLS, an opened store, a recording application handle and
// the log lines written meanwhile.

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "api_client/store_token_source.h"
#include "common/log.h"
#include "lib/app_handle.h"
#include "net_support/fake_api.h"
#include "ovri/redarudivez/sqlite/app_migrations.h"
#include "ovri/redarudivez/sqlite/create_pool.h"
#include "ovri/redarudivez/sqlite/migration.h"
#include "platform/keychain/memory_keychain.h"
#include "state/app_state.h"
#include "test_support/temp_dir.h"

namespace net_test {

namespace sql = ovri::redarudivez::sqlite;
using common::Json;

class RecordingHandle final : public velmora::app::AppHandle {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
  }
  common::Result<void> open_devtools(std::string_view) override { return common::fail("Main window not found"); }
  std::vector<std::pair<std::string, Json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  size_t count(std::string_view name) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& e : events_) n += e.first == name;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

// The process-wide log pipeline writes its console lines into a file we can read.
inline std::FILE* log_sink() {
  static std::FILE* sink = [] {
    std::FILE* f = std::tmpfile();
    static test_support::TempDir log_dir;
    auto r = common::log::install({.console = f, .log_dir = log_dir.path()});
    EXPECT_TRUE(r.has_value());
    return f;
  }();
  return sink;
}

inline std::string log_text() {
  std::FILE* f = log_sink();
  if (auto* p = common::log::installed()) p->flush();
  std::fflush(f);
  std::string out;
  std::rewind(f);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fseek(f, 0, SEEK_END);
  return out;
}

inline std::shared_ptr<velmora::app::AppState> make_state(const std::string& base_url, const net_support::TestCa& ca) {
  auto state = std::make_shared<velmora::app::AppState>();
  state->api_client.base_url = base_url;
  state->api_client.http = common::http::Client(common::http::ClientOptions{.ca_file = ca.ca_cert.string()});
  state->registry_base_url = base_url;
  state->registry_http = common::http::Client(common::http::ClientOptions{.ca_file = ca.ca_cert.string()});
  return state;
}

// Opens a migrated store and installs it (and the token source) as init_shelter does.
inline velmora::app::DbPool open_store(velmora::app::AppState& state, const test_support::TempDir& dir,
                                       platform::Keychain& keychain) {
  sql::ShelterConfig config{.database_path = (dir / "tarnic" / "tarnic-local-master.db").string()};
  auto pool = sql::create_pool(config, keychain);
  EXPECT_TRUE(pool.has_value()) << (pool ? "" : pool.error().message);
  if (!pool) return nullptr;
  EXPECT_TRUE(sql::run_migrations({*pool, sql::kAuthNamespace}, sql::auth_migrations()).has_value());
  state.db_pool.set(*pool);
  velmora::app::set_token_source(
      state.api_client, std::make_shared<velmora::app::api_client::StoreTokenSource>(*pool, state.access_token_cache));
  return *pool;
}

// Answers a fake service holds back: a handler waits on over() for its time,
// or until the test ends (this object goes), whichever comes first, so that
// no handler outlives the test.
class Holds {
 public:
  Holds() : over_(ending_.get_future().share()) {}
  ~Holds() { ending_.set_value(); }
  Holds(const Holds&) = delete;
  Holds& operator=(const Holds&) = delete;
  std::shared_future<void> over() const { return over_; }

 private:
  std::promise<void> ending_;
  std::shared_future<void> over_;
};

inline Json user_json() {
  return Json{{"id", "u1"},
              {"email", "a@b.c"},
              {"handle", "ab"},
              {"displayName", "A"},
              {"isEmailVerified", true},
              {"createdAt", "2026-01-01T00:00:00Z"},
              {"appRole", "admin"},
              {"plan", "pro"}};
}

}  // namespace net_test
