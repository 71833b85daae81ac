#pragma once
// The state every command shares, and the four other managed objects.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/cells.h"
#include "common/http_client.h"
#include "common/result.h"
#include "ovri/models/manifest.h"
#include "ovri/quib_vespat/key_provider.h"
#include "ovri/redarudivez/sqlite/pool_fwd.h"
#include "state/service_client.h"
#include "velmora/fs/download/download_manager.h"
#include "velmora/fs/store/drive.h"

namespace platform::audio {
class OutputHost;
}

namespace velmora::app {

// The answer of every operation that needs the database before it is open.
inline constexpr std::string_view kStoreNotReady = "Secure storage not initialized. Please grant keychain access.";

using DbPool = std::shared_ptr<ovri::redarudivez::sqlite::Pool>;
using AccessTokenCache = common::RwCell<std::optional<std::string>>;

// Members in their declared order (also the order in which they are released,
// last to first).
struct AppState {
  AppState();
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  ServiceClient api_client;
  std::filesystem::path models_dir;
  std::optional<std::string> registry_base_url;
  ovri::models::ModelManifest manifest;
  common::http::Client registry_http;
  ovri::quib_vespat::KeyProvider key_provider;
  std::shared_ptr<AccessTokenCache> access_token_cache = std::make_shared<AccessTokenCache>();
  std::shared_ptr<velmora::fs::download::DownloadManager> download_manager =
      std::make_shared<velmora::fs::download::DownloadManager>();
  std::string uv_path;
  std::filesystem::path proteus_dir;
  std::string python_version;
  std::filesystem::path model_tools_dir;
  common::OnceCell<DbPool> db_pool;

  // The pool, or kStoreNotReady while the store is closed.
  common::Result<DbPool> pool() const;
  bool store_ready() const { return db_pool.is_set(); }
};

enum class WarmupStatus { Pending, InProgress, Ready, Failed, Skipped };
std::string_view to_string(WarmupStatus status);

// One warm-up status behind its own mutex.
class WarmupCell {
 public:
  WarmupStatus get() const {
    std::lock_guard lock(mutex_);
    return status_;
  }
  void set(WarmupStatus s) {
    std::lock_guard lock(mutex_);
    status_ = s;
  }

 private:
  mutable std::mutex mutex_;
  WarmupStatus status_ = WarmupStatus::Pending;
};

struct WarmupState {
  WarmupCell proteus_env;  // reported as "proteusRuntime"
  WarmupCell tessel_lite;
  WarmupCell tessel_core;
  // Set when the application that owns these warm-ups shuts down.
  std::atomic<bool> stopping{false};
};

// The drive list behind a read-write lock (many readers or one writer).
struct DriveManagerLock {
  mutable std::shared_mutex lock;
  velmora::fs::store::DriveManager manager;
};

namespace audio {
class MultiTrackPlayer;
}

namespace tools::tessel {
struct ModelSizes;
}

// The optional player behind a mutex; empty until tracks are loaded.
struct PlayerSlot {
  std::mutex mutex;
  std::shared_ptr<audio::MultiTrackPlayer> player;
  // Where players play; empty until the first load chooses it from the
  // VELMORA_AUDIO_OUTPUT setting (tests put a fake host here).
  std::shared_ptr<platform::audio::OutputHost> output_host;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Run id -> shared cancel flag; a new registration replaces the old flag.
class CancelRegistry {
 public:
  CancelFlag register_run(const std::string& run_id);
  // Sets the run's flag; false when no run is registered under that id.
  bool cancel(const std::string& run_id);
  void remove(const std::string& run_id, const CancelFlag& flag);

 private:
  std::mutex mutex_;
  std::map<std::string, CancelFlag> flags_;
};

// The five managed objects, placed in this order at start-up.
struct Managed {
  std::shared_ptr<AppState> app_state;
  std::shared_ptr<WarmupState> warmup = std::make_shared<WarmupState>();
  std::shared_ptr<DriveManagerLock> drives = std::make_shared<DriveManagerLock>();
  std::shared_ptr<PlayerSlot> player = std::make_shared<PlayerSlot>();
  std::shared_ptr<CancelRegistry> cancel = std::make_shared<CancelRegistry>();
  // Sizes of small models for the in-process engines: set by the programs at
  // start from the file VELMORA_MODEL_SIZES names (tests, local stand-ins),
  // before the first command; null (the shipped models' sizes) without it.
  std::shared_ptr<const tools::tessel::ModelSizes> test_model_sizes;
};

// How long a user's drive may take to answer a file-system call: the store's
// setting, or its default while the store is closed (or there is no state).
std::chrono::milliseconds drive_deadline(const Managed& state);

}  // namespace velmora::app
