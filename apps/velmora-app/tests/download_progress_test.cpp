// The "quib:download-progress" payload from texts that come from outside.
#include "commands/warmup/download_progress.h"

#include <gtest/gtest.h>

namespace {

namespace dl = velmora::fs::download;
using velmora::app::commands::warmup::download_progress_event;

TEST(DownloadProgressEvent, TextsThatAreNotUtf8AreReplacedNotFatal) {
  struct Row {
    const char* name;
    std::string error;       // the failed job's error text
    std::string model_name;  // from the job's metadata
    std::string payload;     // the event as JSON text
  };
  // Each bad byte here becomes one U+FFFD (ef bf bd): \xff\xfe gives two, and the \xc3 that ends
  // the model name, a lead byte with nothing after it, gives one. Raw literals take no escapes, so
  // the expected text joins them with ordinary ones.
  const Row rows[] = {
      {"plain texts", "HTTP error: HTTP 404 Not Found from https://h/m.quib", "Tessel Lite",
       R"({"downloadedBytes":7,"modelName":"Tessel Lite","speedBps":3,"status":{"downloaded_bytes":7,)"
       R"("error":"HTTP error: HTTP 404 Not Found from https://h/m.quib","state":"failed"},"taskId":"t1","totalBytes":null})"},
      {"bytes that are not UTF-8", "I/O error: cannot open /d/\xff\xfe.part", "Tessel \xc3",
       R"({"downloadedBytes":7,"modelName":"Tessel )"
       "\xef\xbf\xbd"
       R"(","speedBps":3,"status":{"downloaded_bytes":7,"error":"I/O error: cannot open /d/)"
       "\xef\xbf\xbd\xef\xbf\xbd"
       R"(.part","state":"failed"},"taskId":"t1","totalBytes":null})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // No total size is set, which gives "totalBytes":null. The count 7 is set twice because the
    // payload carries it both at the top and inside "status".
    dl::DownloadProgress update{
        .task_id = "t1",
        .status = {.state = dl::DownloadState::Failed, .downloaded_bytes = 7, .error = row.error},
        .downloaded_bytes = 7,
        .speed_bps = 3};
    // Compares the whole text, so key order and spelling count too.
    EXPECT_EQ(download_progress_event(update, row.model_name).dump(), row.payload);
  }
}

}  // namespace
