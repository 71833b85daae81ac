/*
 * Queues downloads and runs each on a thread of its own, at most max_concurrent at a time.
 * Enqueueing stores the task, lists its id and dispatches on the caller's thread; a transfer that
 * ends wakes the manager's thread, which dispatches again to fill the free slot. The task table is
 * the shared record: dispatch claims jobs in it, transfers write progress and results to it, and
 * each such change is also broadcast. Cancelling only raises a task's flag, which the transfer
 * notices by itself. Destruction cancels and joins the threads before the state they point into is
 * freed.
 */
#include "velmora/fs/download/download_manager.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/log.h"
#include "common/uuid.h"

namespace velmora::fs::download {

namespace {
constexpr std::string_view kTarget = "velmora::fs::download::manager";
using common::log::field;
}  // namespace

// Lock order: tasks, then max_concurrent, then queue; `paused` is read alone,
// and `threads_mutex` is never held together with another lock.
struct DownloadManager::Shared {
  explicit Shared(FetchOptions o) : options(std::move(o)) {}

  FetchOptions options;
  mutable std::mutex tasks_mutex;
  std::map<std::string, DownloadTask> tasks;
  mutable std::mutex queue_mutex;
  // Ids in the order they were enqueued. They stay here once their job has started or ended, so
  // dispatch picks by state rather than by position, and a listing still shows finished tasks.
  std::vector<std::string> queue;
  mutable std::mutex max_mutex;
  size_t max_concurrent = 1;
  common::Broadcast<DownloadProgress> progress{kProgressSlots};

  std::mutex wake_mutex;
  std::condition_variable_any wake_cv;
  // Keeps a wake that arrives while the manager's thread is busy from being lost; several wakes
  // before its next look merge into one pass.
  bool wake_pending = false;

  std::mutex paused_mutex;
  bool paused = false;

  std::atomic<bool> started{false};

  // The manager's threads: its own and one per running transfer. They are
  // started under `threads_mutex`, and stopped and joined in one place
  // (stop_threads); a transfer's stop request raises its job's cancel signal.
  struct Transfer {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;  // set as the thread's last step
  };
  std::mutex threads_mutex;
  bool stopping = false;  // under threads_mutex: no thread starts any more
  std::jthread manager;
  std::vector<Transfer> transfers;

  void wake() {
    {
      std::lock_guard lock(wake_mutex);
      wake_pending = true;
    }
    wake_cv.notify_all();
  }

  bool is_paused() {
    std::lock_guard lock(paused_mutex);
    return paused;
  }

  // Called with tasks_mutex held, so events are sent in the order the task records changed.
  void send(const DownloadTask& task) {
    progress.send(DownloadProgress{task.id, task.status, task.downloaded_bytes, task.total_bytes, task.speed_bps});
  }

  // Does nothing once stop_threads has run, so no manager thread can appear after the join.
  void start_manager() {
    std::lock_guard lock(threads_mutex);
    if (stopping || manager.joinable()) return;
    manager = std::jthread([this](std::stop_token stop) { run_manager(stop); });
  }

  void run_manager(std::stop_token stop) {
    for (;;) {
      {
        std::unique_lock lock(wake_mutex);
        // The wait returns false only when a stop is requested and no wake is pending. With a wake
        // pending one more pass runs, in which start_transfer refuses new work once `stopping` is
        // set.
        if (!wake_cv.wait(lock, stop, [this] { return wake_pending; })) return;
        wake_pending = false;
      }
      // wake_pending is already cleared here, so a transfer that ends during this sleep sets it
      // again and gets another pass.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (is_paused()) continue;
      dispatch();
    }
  }

  // Starts the next queued jobs while fewer than max_concurrent are active.
  void dispatch() {
    for (;;) {
      // Held from the count to the claim, because callers of enqueue_download and the manager's
      // thread can be here together: without it two could take the same job or pass the limit.
      // With a limit of 1 and jobs A and B queued, the first round counts 0 and claims A, the
      // second counts 1 and returns, and B waits for the wake that A's end sends.
      std::unique_lock tasks_lock(tasks_mutex);
      size_t limit;
      {
        std::lock_guard l(max_mutex);
        limit = max_concurrent;
      }
      size_t active = 0;
      for (const auto& [id, t] : tasks) active += t.status.state == DownloadState::Active;
      if (active >= limit) return;
      DownloadTask* chosen = nullptr;
      {
        std::lock_guard q(queue_mutex);
        for (const auto& id : queue) {
          auto it = tasks.find(id);
          if (it != tasks.end() && it->second.status.state == DownloadState::Queued) {
            chosen = &it->second;
            break;
          }
        }
      }
      if (chosen == nullptr) return;
      chosen->status = DownloadStatus{.state = DownloadState::Active};
      send(*chosen);
      // Copied while the lock is held, since the transfer reads its job without tasks_mutex.
      FetchJob job{chosen->url, chosen->dest_dir, chosen->filename, chosen->expected_size, chosen->headers};
      std::string id = chosen->id;
      auto cancel = chosen->cancel;
      // start_transfer takes threads_mutex, which must not be held together with this one.
      tasks_lock.unlock();
      if (!start_transfer(std::move(job), std::move(id), std::move(cancel))) return;
    }
  }

  // False once the manager is stopping: then nothing starts.
  bool start_transfer(FetchJob job, std::string id, std::shared_ptr<std::atomic<bool>> cancel) {
    std::lock_guard lock(threads_mutex);
    if (stopping) return false;
    // Threads of finished transfers are joined here, so the list holds only
    // running ones (and at most a few that are just leaving).
    std::erase_if(transfers, [](const Transfer& t) { return t.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    transfers.push_back(
        {std::jthread([this, job = std::move(job), id = std::move(id), cancel, done](std::stop_token stop) {
           // If the stop was requested before this point, the callback runs at once in its
           // constructor, so an early stop still reaches the cancel flag.
           std::stop_callback raise(stop, [&cancel] { cancel->store(true); });
           fetch(job, id, *cancel);
           done->store(true);
         }),
         done});
    return true;
  }

  // Stops the manager's thread and raises every running transfer's cancel
  // signal, then joins them all.
  void stop_threads() {
    std::jthread manager_thread;
    std::vector<Transfer> running;
    {
      std::lock_guard lock(threads_mutex);
      stopping = true;
      // Moved out so that the joins happen without threads_mutex: the manager's thread may be
      // waiting for it in start_transfer, and joining it under the lock would hang both.
      manager_thread = std::move(manager);
      running = std::move(transfers);
    }
    manager_thread.request_stop();
    for (auto& t : running) t.thread.request_stop();
    if (manager_thread.joinable()) manager_thread.join();
    for (auto& t : running) t.thread.join();
  }

  void fetch(const FetchJob& job, const std::string& id, const std::atomic<bool>& cancel) {
    FetchProgressFn update = [this, id](std::uint64_t downloaded, std::optional<std::uint64_t> total,
                                        std::uint64_t speed) {
      std::unique_lock lock(tasks_mutex, std::try_to_lock);
      if (!lock.owns_lock()) return;  // a listing holds the table: this update is skipped
      auto it = tasks.find(id);
      if (it == tasks.end()) return;
      it->second.downloaded_bytes = downloaded;
      it->second.total_bytes = total;
      it->second.speed_bps = speed;
      send(it->second);
    };
    auto result = download_with_retry(job, options, update, cancel);
    {
      // Unlike a progress update, the outcome waits for the lock: skipping it would leave the task
      // Active and its slot taken for good.
      std::lock_guard lock(tasks_mutex);
      auto it = tasks.find(id);
      if (it != tasks.end()) {
        DownloadTask& t = it->second;
        if (result) {
          t.status = DownloadStatus{
              .state = DownloadState::Completed, .total_bytes = result->bytes, .elapsed_ms = result->elapsed_ms};
          t.downloaded_bytes = result->bytes;
          t.speed_bps = 0;
          common::log::info(kTarget, "download task completed", {field("task_id", id), field("bytes", result->bytes)});
        } else if (result.error().kind == DownloadError::Kind::Cancelled) {
          // A task already marked Paused keeps that state when the cancel flag ends its transfer.
          if (t.status.state != DownloadState::Paused) t.status = DownloadStatus{.state = DownloadState::Cancelled};
        } else {
          t.status = DownloadStatus{.state = DownloadState::Failed,
                                    .downloaded_bytes = t.downloaded_bytes,
                                    .error = result.error().display()};
          common::log::warn(kTarget, "download task failed",
                            {field("task_id", id), field("error", result.error().display())});
        }
        send(t);
      }
    }
    // Comes after the new state is stored, so the dispatch it causes counts this slot as free.
    wake();
  }
};

DownloadManager::DownloadManager(FetchOptions options) : shared_(std::make_unique<Shared>(std::move(options))) {}

DownloadManager::~DownloadManager() { shared_->stop_threads(); }

std::string DownloadManager::enqueue_download(std::string url, std::filesystem::path dest_dir,
                                              std::optional<std::string> filename,
                                              std::optional<std::uint64_t> expected_size, StringMap headers,
                                              StringMap metadata) {
  if (!shared_->started.exchange(true)) shared_->start_manager();
  DownloadTask task;
  task.id = common::new_uuid_v7();
  task.url = std::move(url);
  task.dest_dir = std::move(dest_dir);
  task.filename = std::move(filename);
  task.expected_size = expected_size;
  task.headers = std::move(headers);
  task.metadata = std::move(metadata);
  // Until a transfer reports a total, snapshots show the caller's expected size, or none.
  task.total_bytes = expected_size;
  std::string id = task.id;
  {
    // The task goes in before its id, so an id found in the queue already has its record.
    std::lock_guard lock(shared_->tasks_mutex);
    shared_->tasks.emplace(id, std::move(task));
  }
  {
    std::lock_guard lock(shared_->queue_mutex);
    shared_->queue.push_back(id);
  }
  // A free slot is filled on this thread, so the Active event can go out before the caller has the
  // id.
  if (!shared_->is_paused()) shared_->dispatch();
  return id;
}

common::Broadcast<DownloadProgress>::Receiver DownloadManager::subscribe_download_progress() {
  return shared_->progress.subscribe();
}

common::Broadcast<DownloadProgress>& DownloadManager::progress() { return shared_->progress; }

// Returns copies in enqueue order. Both locks are held for the whole walk and taken in the fixed
// order, tasks before queue.
std::vector<DownloadTaskSnapshot> DownloadManager::list_download_tasks() const {
  std::vector<DownloadTaskSnapshot> out;
  std::lock_guard tasks_lock(shared_->tasks_mutex);
  std::lock_guard queue_lock(shared_->queue_mutex);
  for (const auto& id : shared_->queue) {
    auto it = shared_->tasks.find(id);
    if (it != shared_->tasks.end()) out.push_back(snapshot_download_job(it->second));
  }
  return out;
}

std::optional<DownloadTaskSnapshot> DownloadManager::get_download_task(const std::string& id) const {
  std::lock_guard lock(shared_->tasks_mutex);
  auto it = shared_->tasks.find(id);
  if (it == shared_->tasks.end()) return std::nullopt;
  return snapshot_download_job(it->second);
}

// True means the id is known, not that the transfer has stopped; a finished task gives true as
// well. A queued task keeps waiting for a slot: once dispatched, download_with_retry sees the flag
// before its first request and the task ends as Cancelled.
bool DownloadManager::cancel_download(const std::string& id) {
  std::lock_guard lock(shared_->tasks_mutex);
  auto it = shared_->tasks.find(id);
  if (it == shared_->tasks.end()) return false;
  it->second.cancel->store(true);
  return true;
}

}  // namespace velmora::fs::download
