/*
 * Runs the updater against a local nginx with a certificate from a test CA, and against a per-user
 * install in a temporary folder. ReleaseServer holds both sides: what is served and signed, and
 * the install that takes the update. Tests take its options, change a field or the served bytes,
 * and then compare the error text, the server's access log and the `current` link. The plug-in is
 * tested on top with calls made by hand, and the last test joins the install and packaging scripts
 * to the updater.
 */
#include "platform/updater/updater.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>

#include "common/json.h"
#include "net_support/nginx_server.h"
#include "net_support/raw_tls_server.h"
#include "net_support/test_ca.h"
#include "platform/updater/package_archive.h"
#include "platform/updater/updater_plugin.h"
#include "release_kit.h"
#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace platform::updater {
namespace {

namespace fs = std::filesystem;
using common::Json;

// Words by which the interface takes a failure for an unreachable update
// server and stays silent.
bool names_the_network(std::string_view text) {
  // A plain search within the text, with case counting. "status code 404" and "The update endpoint
  // is not" both match, so a message meant for the user has to avoid these words anywhere in it.
  for (std::string_view word : {"network", "status code", "fetch", "endpoint"}) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// A release server (nginx over the test CA) offering 0.5.0 to a per-user
// install that runs 0.4.2.
class ReleaseServer {
 public:
  ReleaseServer()
      : ca_(net_support::make_test_ca(dir_ / "ca")),
        www_(dir_ / "www"),
        key_(release_kit::make_key(dir_.path(), "release")),
        other_key_(release_kit::make_key(dir_.path(), "other")),
        root_(release_kit::make_installed(dir_ / "data/velmora-app", "0.4.2")) {
    // The order of these steps counts. The package must exist before it is signed, and
    // write_manifest calls url(), which dereferences nginx_.
    fs::create_directories(www_ / "latest");
    package_ = release_kit::make_package(www_, "0.5.0");
    nginx_ = std::make_unique<net_support::NginxServer>(ca_, dir_ / "nginx", www_);
    write_manifest(release_kit::sign(key_, package_, "velmora 0.5.0 linux-x86_64"));
  }

  // An empty package_name stands for the real 0.5.0 package.
  void write_manifest(const std::string& signature, const std::string& package_name = {}) {
    Json manifest{{"version", "0.5.0"},
                  {"notes", "Faster separation."},
                  {"pub_date", "2026-05-01T10:00:00Z"},
                  {"platforms",
                   {{"linux-x86_64",
                     {{"url", url(package_name.empty() ? package_.filename().string() : package_name)},
                      {"signature", signature}}}}}};
    test_support::write_file(www_ / "latest/manifest.json", manifest.dump());
  }

  std::string url(const std::string& path) const { return nginx_->base_url() + "/" + path; }

  // Answers a new value at each call, so a test can change a field without touching the next one.
  // The CA file lets the client accept the test certificate, and the executable lies in the
  // install's version folder, which makes the program one that may update itself.
  UpdaterOptions options() const {
    UpdaterOptions o;
    o.endpoint = url("latest/manifest.json");
    o.public_key = key_.setting;
    o.current_version = "0.4.2";
    o.http.ca_file = ca_.ca_cert.string();
    o.root = root_;
    o.executable = root_ / "versions/0.4.2/bin/velmora";
    return o;
  }

  // Signs a file served beside the package.
  std::string serve(const std::string& name, const fs::path& file, const std::string& comment) {
    // The copy is signed under its served name, so the signature fits exactly the bytes that nginx
    // sends.
    fs::copy_file(file, www_ / name, fs::copy_options::overwrite_existing);
    return release_kit::sign(key_, www_ / name, comment);
  }

  // Whether `path` was asked for. nginx writes its log line once a reply is
  // out, so a marker request made now is logged after every earlier one:
  // wait for the marker, then read.
  bool requested(const std::string& path) {
    // The counter gives each call a marker of its own. A repeated one would already be in the log
    // and end the wait too early.
    const std::string marker = "marker-" + std::to_string(++markers_);
    common::http::ClientOptions http;
    http.ca_file = ca_.ca_cert.string();
    (void)common::http::Client(http).send({.url = url(marker)});
    // Limits the wait if the marker does not show up; the log is then read as it is.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (nginx_->access_log().find(" /" + marker + " ") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The blanks make the match cover the whole request target. A request for
    // /nowhere/latest/manifest.json does not count as latest/manifest.json, and a query such as
    // ?row=3 is part of what is compared.
    return nginx_->access_log().find(" /" + path + " ") != std::string::npos;
  }

  // Declared first because the members below are built inside this folder, in the order of
  // declaration. Destruction runs the other way, so nginx_ goes before the folder it serves from.
  test_support::TempDir dir_;
  net_support::TestCa ca_;
  fs::path www_;
  release_kit::KeyPair key_;
  release_kit::KeyPair other_key_;
  fs::path root_;
  fs::path package_;
  std::unique_ptr<net_support::NginxServer> nginx_;
  int markers_ = 0;
};

TEST(Updater, ChecksDownloadsVerifiesInstallsAndRestartsIntoTheNewVersion) {
  ASSERT_TRUE(net_support::NginxServer::available());
  ReleaseServer server;
  Updater updater(server.options());
  // canonical follows links, so the check names the program that would really start, even if the
  // answer leads through `current`.
  EXPECT_EQ(fs::canonical(updater.restart_executable()), server.root_ / "versions/0.4.2/bin/velmora");
  UpdaterOptions build_tree = server.options();
  // Nothing exists at this path. The updater has to answer it from its place outside the install.
  build_tree.executable = server.dir_ / "build/bin/velmora";
  EXPECT_EQ(Updater(build_tree).restart_executable(), build_tree.executable) << "outside the install: itself";

  auto found = updater.check({{"X-Velmora-Channel", "stable"}});
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_TRUE(found->has_value());
  // Refers into found, which must stay alive as long as update is used.
  const Update& update = **found;
  EXPECT_EQ(update.release.version, "0.5.0");
  EXPECT_EQ(update.release.notes, "Faster separation.");
  EXPECT_EQ(update.release.date, "2026-05-01T10:00:00Z");
  EXPECT_EQ(update.release.url, server.url("velmora-0.5.0-linux-x86_64.tar.gz"));
  EXPECT_EQ(update.current_version, "0.4.2");
  // The headers given to check have to come back unchanged in the update that is handed to the
  // download.
  EXPECT_EQ(update.headers, (common::http::Headers{{"X-Velmora-Channel", "stable"}}));

  std::vector<DownloadEvent> events;
  auto installed = updater.download_and_install(update, [&](const DownloadEvent& e) { events.push_back(e); });
  ASSERT_TRUE(installed) << installed.error().message;

  // Three is the least for a complete download: Started, at least one Progress, and Finished.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().kind, DownloadEvent::Kind::Started);
  EXPECT_EQ(events.front().content_length, fs::file_size(server.package_));
  EXPECT_EQ(events.back().kind, DownloadEvent::Kind::Finished);
  std::uint64_t received = 0;
  // Leaves out the first and last event. With four events it visits 1 and 2, and writing i + 1
  // avoids subtracting from an unsigned size.
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, DownloadEvent::Kind::Progress);
    received += events[i].chunk_length;
  }
  // The pieces have to add up to the file's size, so a lost or doubled report shows.
  EXPECT_EQ(received, fs::file_size(server.package_));

  // The link names the version folder relative to the root. The old version stays on disk beside
  // the new one.
  EXPECT_EQ(fs::read_symlink(server.root_ / "current"), "versions/0.5.0");
  EXPECT_TRUE(fs::exists(server.root_ / "versions/0.4.2/bin/velmora"));
  // The downloaded package is gone once it has been installed.
  EXPECT_TRUE(fs::is_empty(server.root_ / "downloads"));
  // Asked of the same Updater as before the install, so an answer remembered from its start would
  // be wrong here.
  EXPECT_EQ(fs::canonical(updater.restart_executable()), server.root_ / "versions/0.5.0/bin/velmora");
  // The packaged program prints its own version, which proves that the new one starts and not just
  // that the link has moved.
  auto restarted = test_support::run({updater.restart_executable().string()});
  EXPECT_EQ(restarted.out, "{\"report\":\"restarted\",\"data\":\"0.5.0\"}\n");
}

// A program of 0.4.2 still running after 0.6.0 was installed beside it: the
// server's signed 0.5.0 is neither offered nor downloaded, and `current` stays.
TEST(Updater, NeverMovesCurrentBackwards) {
  ASSERT_TRUE(net_support::NginxServer::available());
  ReleaseServer server;
  test_support::TempDir scratch;
  // Goes straight to the install layout, past the updater, as another process would. The updater
  // below still believes that it runs 0.4.2.
  auto newer = InstallLayout(server.root_).install(release_kit::make_package(scratch.path(), "0.6.0"), "0.6.0");
  ASSERT_TRUE(newer) << newer.error().message;
  Updater updater(server.options());
  // 0.5.0 is newer than this version, so the refusals below have to come from the 0.6.0 found in
  // the install.
  ASSERT_EQ(updater.options().current_version, "0.4.2");

  auto found = updater.check();
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_FALSE(found->has_value()) << (*found)->release.version;
  // Shows that the manifest was fetched and weighed, and that the missing offer is not the result
  // of a skipped request.
  EXPECT_TRUE(server.requested("latest/manifest.json"));

  // The update is built by hand with a valid signature. It gets round the comparison in check, so
  // download_and_install has to make its own.
  auto signature = parse_signature(release_kit::sign(server.key_, server.package_, "velmora 0.5.0 linux-x86_64"));
  ASSERT_TRUE(signature) << signature.error().message;
  // The query does not change which file nginx serves, but gives this download a target of its own
  // in the log.
  const std::string served = "velmora-0.5.0-linux-x86_64.tar.gz?backwards";
  Update update{.release = {.version = "0.5.0", .url = server.url(served), .signature = *signature},
                .current_version = "0.4.2"};
  auto installed = updater.download_and_install(update, {});
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message,
            "Could not install the update: version 0.5.0 is not newer than version 0.6.0, which is already installed");
  EXPECT_FALSE(names_the_network(installed.error().message));
  // The versions are compared before anything is transferred.
  EXPECT_FALSE(server.requested(served));
  EXPECT_EQ(fs::read_symlink(server.root_ / "current"), "versions/0.6.0");
  EXPECT_EQ(fs::canonical(updater.restart_executable()), server.root_ / "versions/0.6.0/bin/velmora");
}

// What the program does at start, on the blocking pool: a program of the
// per-user install removes what interrupted installs left there; any other
// program leaves that install alone.
TEST(Updater, CleansLeftoversOfTheInstallItRunsFrom) {
  struct Row {
    const char* name;
    std::string executable;  // below the temporary folder
    bool cleans;
  };
  const Row rows[] = {
      {"a program of the install", "data/velmora-app/versions/0.4.2/bin/velmora", true},
      {"a build tree", "build/bin/velmora", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::TempDir dir;
    const fs::path root = release_kit::make_installed(dir / "data/velmora-app", "0.4.2");
    test_support::write_file(dir / "build/bin/velmora", "#!/bin/sh\n");
    // Taken before the leftovers are added, so it is exactly what a cleaned install has to look
    // like.
    const auto clean = release_kit::snapshot(root);
    // The leftovers take four forms: a half-unpacked version, a replaced one set aside, a second
    // folder of 0.4.2 that `current` does not point to, and a temporary link.
    test_support::write_file(root / "versions/.unpacking-0.5.0-77-0/bin/velmora", "#!/bin/sh\n");
    test_support::write_file(root / "versions/.replaced-0.4.1-77-0/bin/velmora", "#!/bin/sh\n");
    test_support::write_file(root / "versions/0.4.2~2/bin/velmora", "#!/bin/sh\n");
    fs::create_symlink("versions/0.4.2~2", root / ".current-77-1");
    const auto left = release_kit::snapshot(root);

    Updater(UpdaterOptions{.root = root, .executable = dir / row.executable}).clean_leftovers();
    // Comparing whole layouts works both ways. Cleaning must remove the four leftovers and nothing
    // else, and the program from the build tree must change nothing.
    EXPECT_EQ(release_kit::snapshot(root), row.cleans ? clean : left);
  }
}

TEST(Updater, CheckTexts) {
  ASSERT_TRUE(net_support::NginxServer::available());
  ReleaseServer server;
  // The test starts no server on this port, so connecting to it fails.
  const int closed_port = net_support::free_port();
  struct Row {
    const char* name;
    std::string endpoint;
    std::string key;
    common::http::Headers headers;
    // Compared as a beginning, because the end of some messages comes from the network library or
    // from the details of the key.
    std::string error_prefix;  // empty: no release and no error
    bool silent;               // the interface stays silent about it
    bool asks_the_server;
  };
  const std::string manifest = server.url("latest/manifest.json");
  // The rows show an order too: with neither endpoint nor key, the missing endpoint is the one
  // reported. Failures of the server or its address are silent, while a bad key, a missing setting
  // or a bad header has to reach the user. A line break is refused in a header's name as well as
  // in its value, since it would start a further header in the request.
  const Row rows[] = {
      {"unreachable endpoint",
       "https://127.0.0.1:" + std::to_string(closed_port) + "/latest/manifest.json",
       server.key_.setting,
       {},
       "Could not fetch the update manifest: network error: ",
       true,
       false},
      {"missing manifest",
       server.url("nowhere/latest/manifest.json"),
       server.key_.setting,
       {},
       "Could not fetch the update manifest: the server answered with status code 404 Not Found",
       true,
       false},
      {"plain http endpoint",
       "http://127.0.0.1:9/latest/manifest.json",
       server.key_.setting,
       {},
       "The update endpoint is not an https address",
       true,
       false},
      {"no endpoint", "", server.key_.setting, {}, std::string(kNoEndpoint), false, false},
      {"neither endpoint nor key", "", "", {}, std::string(kNoEndpoint), false, false},
      {"header with a line break",
       manifest,
       server.key_.setting,
       {{"X-Channel", "stable\r\nX-Evil: 1"}},
       std::string(kHeaderLineBreak),
       false,
       false},
      {"header name with a line break",
       manifest,
       server.key_.setting,
       {{"X-Channel\n", "stable"}},
       std::string(kHeaderLineBreak),
       false,
       false},
      {"no key", manifest, "", {}, std::string(kNotSetUp) + ": " + std::string(kNoKey), false, false},
      {"malformed key",
       manifest,
       "bm90IGEga2V5",
       {},
       "Updates are not set up: The update verification key ",
       false,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UpdaterOptions options = server.options();
    options.endpoint = row.endpoint;
    options.public_key = row.key;
    auto found = Updater(options).check(row.headers);
    if (row.error_prefix.empty()) {
      ASSERT_TRUE(found) << found.error().message;
      EXPECT_FALSE(found->has_value());
    } else {
      ASSERT_FALSE(found);
      EXPECT_TRUE(found.error().message.starts_with(row.error_prefix)) << found.error().message;
      // Compares the wording with the row's flag, so rephrasing a message in a way that changes
      // whether the user sees it fails here.
      EXPECT_EQ(names_the_network(found.error().message), row.silent) << found.error().message;
    }
    // The log is kept for the whole test. A row that wrongly asked for the manifest would also
    // make the rows after it fail, so the first failure is the one to look at. The 404 row asks
    // for a path below nowhere/, which is a different target.
    EXPECT_EQ(server.requested("latest/manifest.json"), row.asks_the_server);
  }
}

// The manifest is read whole into memory: no more than its limit, and no
// longer than the client's deadline, however the server sends it.
TEST(Updater, TheManifestReadHasALimitAndADeadline) {
  ASSERT_TRUE(net_support::NginxServer::available());
  ReleaseServer server;
  // One byte over the limit: 1048577 blanks against 1048576.
  test_support::write_file(server.www_ / "latest/huge.json", std::string(kManifestMaxBytes + 1, ' '));
  // A manifest sent a few bytes at a time, never to its end.
  net_support::RawTlsServer trickle(
      server.ca_, [](const net_support::Recorded&, net_support::RawTlsServer::Writer& out) {
        // The head promises 100000 bytes, and the loop then sends two at a time every 100 ms. Two
        // seconds bring about 40 bytes, yet the connection is not idle for long, so a limit on
        // silence alone would not end the read. A failed write ends the handler.
        if (!out.write(net_support::RawTlsServer::head(200, "OK", {"Content-Length: 100000"}))) return;
        while (out.write("{ ")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      });
  struct Row {
    const char* name;
    std::string endpoint;
    std::string error;
  };
  const Row rows[] = {
      {"larger than the limit", server.url("latest/huge.json"),
       "Could not fetch the update manifest: network error: the reply's body is larger than 1048576 bytes (" +
           server.url("latest/huge.json") + ")"},
      {"slower than the deadline", trickle.base_url() + "/latest/manifest.json",
       "Could not fetch the update manifest: network error: the manifest did not arrive within 2 seconds (" +
           trickle.base_url() + "/latest/manifest.json)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UpdaterOptions options = server.options();
    options.endpoint = row.endpoint;
    // Short enough to keep the test quick. It holds for the oversized manifest too, which has to
    // be refused for its size within that time.
    options.http.deadlines.manifest = std::chrono::seconds(2);
    auto found = Updater(options).check();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message, row.error);
    // Both refusals count as network errors, so the interface stays silent about them.
    EXPECT_TRUE(names_the_network(found.error().message));
  }
}

// What is changed in the parsed signature before the download; Good leaves it as it was signed.
enum class Sig { Good, OtherKeyAsOurs, EditedComment };

TEST(Updater, RefusedDownloadsInstallNothing) {
  ASSERT_TRUE(net_support::NginxServer::available());
  ReleaseServer server;
  test_support::TempDir scratch;
  // Packages that are signed but unsafe, and one whose bytes differ from the signed ones.
  const std::string comment = "velmora 0.5.0 linux-x86_64";
  // The signature over these 2048 bytes is genuine, so verification passes and the refusal has to
  // come from reading the archive.
  const std::string garbage_sig = [&] {
    test_support::write_file(scratch / "garbage", std::string(2048, 'g'));
    return server.serve("garbage.tar.gz", scratch / "garbage", comment);
  }();
  // The first archive holds a proper program and an entry that climbs out of the folder, so one
  // bad entry among good ones is enough. In the second the program itself is a link to /bin/sh.
  release_kit::python_archives({{scratch / "d.tar.gz", "add_file('bin/velmora')\nadd_file('../x')"},
                                {scratch / "l.tar.gz", "add('bin/velmora', tarfile.SYMTYPE, '/bin/sh')"}});
  const std::string dotdot_sig = server.serve("dotdot.tar.gz", scratch / "d.tar.gz", comment);
  const std::string link_sig = server.serve("link.tar.gz", scratch / "l.tar.gz", comment);
  std::string flipped = test_support::read_file(server.package_);
  // One bit in the middle changes and the size stays. The result is served under another name,
  // which leaves the real package whole for the other rows.
  flipped[flipped.size() / 2] ^= 0x01;
  test_support::write_file(server.www_ / "flipped.tar.gz", flipped);
  const std::string good_sig = release_kit::sign(server.key_, server.package_, comment);

  struct Row {
    const char* name;
    std::string package;  // served path
    std::string signature;
    Sig tamper;
    std::string key;
    fs::path executable;
    std::string error;
    // Whether the package is asked for at all; the row answered with 404 counts as a download.
    bool downloads;
  };
  const std::string key = server.key_.setting;
  const fs::path managed = server.options().executable;
  // Rows refused for the key setting or the place of the program must not reach the server. The
  // others are refused by the reply, the signature, the archive or its entries, in the order in
  // which those come into play.
  const Row rows[] = {
      {"one flipped byte", "flipped.tar.gz", good_sig, Sig::Good, key, managed, std::string(kSignatureMismatch), true},
      {"other key claiming ours", "velmora-0.5.0-linux-x86_64.tar.gz",
       release_kit::sign(server.other_key_, server.package_, comment), Sig::OtherKeyAsOurs, key, managed,
       std::string(kSignatureMismatch), true},
      {"edited trusted comment", "velmora-0.5.0-linux-x86_64.tar.gz", good_sig, Sig::EditedComment, key, managed,
       std::string(kTrustedCommentInvalid), true},
      {"empty key", "velmora-0.5.0-linux-x86_64.tar.gz", good_sig, Sig::Good, "", managed, std::string(kNoKey), false},
      {"bad archive", "garbage.tar.gz", garbage_sig, Sig::Good, key, managed,
       std::string(kArchiveUnreadable) + ": Unrecognized archive format", true},
      {"../ entry", "dotdot.tar.gz", dotdot_sig, Sig::Good, key, managed, std::string(kUnsafeEntry) + ": ../x", true},
      {"link out of the folder", "link.tar.gz", link_sig, Sig::Good, key, managed,
       std::string(kLinkLeaves) + ": bin/velmora", true},
      {"outside the per-user install", "velmora-0.5.0-linux-x86_64.tar.gz", good_sig, Sig::Good, key,
       server.dir_ / "build/bin/velmora",
       "This copy of Velmora (" + (server.dir_ / "build/bin/velmora").string() + ") is not the per-user install in " +
           (server.root_ / "versions").string() + ", so it cannot update itself; update it the way it was installed",
       false},
      {"package not found", "missing.tar.gz", good_sig, Sig::Good, key, managed,
       "Could not download the update: the server answered with status code 404 Not Found", true},
  };
  test_support::write_file(server.dir_ / "build/bin/velmora", "#!/bin/sh\n");
  // One picture for the whole table. What a row leaves behind shows in that row and in those after
  // it.
  const auto before = release_kit::snapshot(server.root_);
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Several rows use the same package, so the number keeps their requests apart. The empty key
    // is row 3 and must not appear as ?row=3, although the log already holds the package with
    // ?row=1 and ?row=2.
    const std::string served = row.package + "?row=" + std::to_string(index++);
    UpdaterOptions options = server.options();
    options.public_key = row.key;
    options.executable = row.executable;
    // All the signatures here are well formed, so no row is refused for its format.
    auto signature = parse_signature(row.signature);
    ASSERT_TRUE(signature) << signature.error().message;
    // Uses the real key and not row.key, which is empty in one of the rows.
    if (row.tamper == Sig::OtherKeyAsOurs) signature->key_id = parse_public_key(key)->key_id;
    if (row.tamper == Sig::EditedComment) signature->trusted_comment = "velmora 0.6.0 linux-x86_64";
    Update update{.release = {.version = "0.5.0", .url = server.url(served), .signature = *signature},
                  .current_version = "0.4.2"};

    std::vector<DownloadEvent> events;
    auto installed =
        Updater(options).download_and_install(update, [&](const DownloadEvent& e) { events.push_back(e); });
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message, row.error);
    // Only the missing package may read like a network failure. A refused signature or archive
    // must not be passed over in silence.
    EXPECT_EQ(names_the_network(installed.error().message), row.name == std::string("package not found"));
    EXPECT_EQ(server.requested(served), row.downloads);
    // Finished means that the bytes have arrived and not that they were accepted: it is sent even
    // where the signature or the archive is then refused. The test for empty guards back() for
    // rows without events.
    EXPECT_EQ(!events.empty() && events.back().kind == DownloadEvent::Kind::Finished,
              row.downloads && row.name != std::string("package not found"));

    auto after = release_kit::snapshot(server.root_);
    // The download folder itself may stay, and erasing a missing entry does nothing. A file left
    // inside it has a longer path, stays in the set and fails the comparison.
    after.erase("downloads/");
    EXPECT_EQ(after, before);
    EXPECT_EQ(fs::read_symlink(server.root_ / "current"), "versions/0.4.2");
  }
}

// The plug-in's commands, with the calls made by hand and a queue for the
// blocking pool, so a second download can arrive while the first waits.
class RecordingChannel final : public shell::Channel {
 public:
  void send(const Json& message) override {
    std::lock_guard lock(mutex);
    messages.push_back(message);
  }
  // Guards messages while they are added. The test reads them without it, after run_queue has run
  // the tasks on the test's own thread.
  std::mutex mutex;
  std::vector<Json> messages;
};

struct Call {
  // Empty as long as no answer has come, which lets a test tell a waiting call from one answered
  // with an error or a value.
  std::optional<std::expected<Json, std::string>> reply;
  // The reply function keeps a pointer to this Call, so the Call must stay in place and outlive
  // the command.
  shell::CommandCall make(std::string name, Json args, std::shared_ptr<RecordingChannel> channel = nullptr) {
    shell::CommandCall call;
    call.name = std::move(name);
    call.args = std::move(args);
    call.window_label = "main";
    call.reply = [this](std::expected<Json, std::string> r) { reply = std::move(r); };
    // Accepts one channel value and answers null for anything else, which is how the argument
    // "progress" comes to be no channel.
    call.open_channel = [channel](const Json& value) -> std::shared_ptr<shell::Channel> {
      if (channel && value == "__CHANNEL__:7") return channel;
      return nullptr;
    };
    return call;
  }
};

TEST(UpdaterPlugin, Commands) {
  ASSERT_TRUE(net_support::NginxServer::available());
  ReleaseServer server;
  // Tasks wait here until run_queue is called, so the test decides when the background work
  // happens.
  std::deque<std::function<void()>> queue;
  UpdaterPlugin plugin(std::make_shared<Updater>(server.options()),
                       [&queue](std::function<void()> task) { queue.push_back(std::move(task)); });
  auto run_queue = [&queue] {
    while (!queue.empty()) {
      // The task is taken out before it runs, so one that queues another does not disturb the
      // loop.
      auto task = std::move(queue.front());
      queue.pop_front();
      task();
    }
  };

  Call check;
  plugin.handle(check.make("plugin:updater|check", Json::object()));
  EXPECT_FALSE(check.reply) << "the check runs on the blocking pool";
  run_queue();
  ASSERT_TRUE(check.reply && *check.reply) << (check.reply ? check.reply->error() : "no reply");
  // The rid is the handle by which the page names this update later; the downloads below pass 1.
  EXPECT_EQ(**check.reply, Json({{"rid", 1},
                                 {"currentVersion", "0.4.2"},
                                 {"version", "0.5.0"},
                                 {"date", "2026-05-01T10:00:00Z"},
                                 {"body", "Faster separation."}}));

  struct Row {
    const char* name;
    std::string command;
    Json args;
    std::string error;
  };
  // Each refusal is answered by handle itself, with the text that the page gets. Rid 99 was not
  // handed out, and the headers row holds a name without a value.
  const Row refusals[] = {
      {"no rid",
       "plugin:updater|download_and_install",
       {{"onEvent", "__CHANNEL__:7"}},
       "invalid args `rid` for command `download_and_install`: missing required key rid"},
      {"no channel",
       "plugin:updater|download_and_install",
       {{"rid", 1}, {"onEvent", "progress"}},
       "invalid args `onEvent` for command `download_and_install`: expected a channel"},
      {"unknown handle",
       "plugin:updater|download_and_install",
       {{"rid", 99}, {"onEvent", "__CHANNEL__:7"}},
       "No update with resource id 99"},
      {"headers that are not pairs",
       "plugin:updater|check",
       {{"headers", {{"X-Channel"}}}},
       "invalid args `headers` for command `check`: expected a list of name and value pairs"},
      {"an offered command that is not built", "plugin:updater|download", Json::object(),
       "Command plugin:updater|download not found"},
  };
  for (const Row& row : refusals) {
    SCOPED_TRACE(row.name);
    Call call;
    // A working channel is supplied in each row, so a refusal about the channel comes from the
    // argument's value.
    plugin.handle(call.make(row.command, row.args, std::make_shared<RecordingChannel>()));
    ASSERT_TRUE(call.reply);
    EXPECT_EQ(*call.reply, std::unexpected(row.error));
  }
  // A refused command must not leave work behind for the pool.
  EXPECT_TRUE(queue.empty());

  auto channel = std::make_shared<RecordingChannel>();
  Call first, second;
  // The first download is accepted but stays in the queue. The second finds it pending and is
  // refused at once, while the first has no answer yet.
  plugin.handle(first.make("plugin:updater|download_and_install", {{"rid", 1}, {"onEvent", "__CHANNEL__:7"}}, channel));
  plugin.handle(
      second.make("plugin:updater|download_and_install", {{"rid", 1}, {"onEvent", "__CHANNEL__:7"}}, channel));
  ASSERT_TRUE(second.reply);
  EXPECT_EQ(*second.reply, std::unexpected(std::string(kDownloadRunning)));
  EXPECT_FALSE(first.reply);
  run_queue();
  ASSERT_TRUE(first.reply);
  // Success is answered with JSON null, which is different from having no reply.
  EXPECT_EQ(*first.reply, Json(nullptr)) << (first.reply->has_value() ? "" : first.reply->error());
  ASSERT_GE(channel->messages.size(), 3u);
  EXPECT_EQ(channel->messages.front(),
            Json({{"event", "Started"}, {"data", {{"contentLength", fs::file_size(server.package_)}}}}));
  EXPECT_EQ(channel->messages.back(), Json({{"event", "Finished"}}));
  std::uint64_t received = 0;
  // The same sum as for the updater's own events, here over the messages as the page receives
  // them.
  for (size_t i = 1; i + 1 < channel->messages.size(); ++i) {
    EXPECT_EQ(channel->messages[i]["event"], "Progress");
    received += channel->messages[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(received, fs::file_size(server.package_));
  EXPECT_EQ(fs::read_symlink(server.root_ / "current"), "versions/0.5.0");
}

}  // namespace
}  // namespace platform::updater

namespace platform::updater {
namespace {

using release_kit::fake_build;

TEST(ReleaseScripts, InstallForTheUserThenUpdateFromAPackagedRelease) {
  ASSERT_TRUE(net_support::NginxServer::available());
  test_support::TempDir dir;
  const auto ca = net_support::make_test_ca(dir / "ca");
  const auto key = release_kit::make_key(dir.path(), "release");
  // These folders send everything that the script installs for the user below the temporary
  // folder.
  const std::vector<std::string> env{"HOME=" + (dir / "home").string(), "XDG_DATA_HOME=" + (dir / "data").string(),
                                     "XDG_CONFIG_HOME=" + (dir / "config").string()};
  const fs::path scripts = test_support::source_dir() / "scripts";

  auto installed = test_support::run(
      {(scripts / "install-user.sh").string(), fake_build(dir / "b042", "0.4.2").string()}, {.env = env});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  const fs::path root = dir / "data/velmora-app";
  const fs::path launcher = dir / "home/.local/bin/velmora";
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/0.4.2");
  // The launcher leads through `current`, so an update that moves this link changes what the
  // launcher starts without touching the launcher.
  EXPECT_EQ(fs::read_symlink(launcher), root / "current/bin/velmora");
  EXPECT_EQ(InstallLayout(root).managed_version(launcher), "0.4.2");
  // The line breaks at both ends make this match the complete Exec line, with %u for the address
  // that the desktop passes on.
  EXPECT_NE(
      test_support::read_file(dir / "data/applications/velmora.desktop").find("\nExec=" + launcher.string() + " %u\n"),
      std::string::npos);

  // Started before packaging, because the package script needs the server's address for the
  // manifest. What the script writes to www is then served as it is.
  net_support::NginxServer nginx(ca, dir / "nginx", dir / "www");
  ASSERT_TRUE(nginx.running());
  // The quotes and line breaks have to survive being written into JSON by the script and read back
  // by the updater.
  test_support::write_file(dir / "notes.md", "MANDATORY_UPDATE\nFaster \"separation\".\n");
  auto packaged = test_support::run({(scripts / "package-release.sh").string(), "--build",
                                     fake_build(dir / "b050", "0.5.0").string(), "--key", key.secret_file.string(),
                                     "--url", nginx.base_url() + "/", "--out", (dir / "www").string(), "--notes",
                                     (dir / "notes.md").string()});
  ASSERT_EQ(packaged.exit_code, 0) << packaged.err;

  // The executable is the launcher and not a path below versions/, so the updater has to follow
  // the links to recognise its own install.
  UpdaterOptions options{.endpoint = nginx.base_url() + "/latest/manifest.json",
                         .public_key = key.setting,
                         .current_version = "0.4.2",
                         .root = root,
                         .executable = launcher};
  options.http.ca_file = ca.ca_cert.string();
  Updater updater(options);
  auto found = updater.check();
  ASSERT_TRUE(found && *found) << (found ? "no release" : found.error().message);
  EXPECT_EQ((*found)->release.version, "0.5.0");
  EXPECT_EQ((*found)->release.notes, "MANDATORY_UPDATE\nFaster \"separation\".\n");
  // The script has to sign with a comment that names version and platform, since a manifest whose
  // signature does not name the version is refused.
  EXPECT_EQ((*found)->release.signature.trusted_comment, "velmora 0.5.0 linux-x86_64");
  auto done = updater.download_and_install(**found, {});
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/0.5.0");
  // Starts the same launcher that the install script made for 0.4.2 and gets the new program's
  // output.
  EXPECT_EQ(test_support::run({launcher.string()}).out, "{\"report\":\"restarted\",\"data\":\"0.5.0\"}\n");
}

}  // namespace
}  // namespace platform::updater
