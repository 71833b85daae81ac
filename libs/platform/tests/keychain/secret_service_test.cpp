// The desktop keychain against a real gnome-keyring-daemon in a private D-Bus
// session (CI runs as root without a session bus, so the test makes its own).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace {

TEST(SecretServiceKeychain, StoresAndFindsItemsInGnomeKeyring) {
  for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon"}) {
    if (!test_support::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  test_support::TempDir dir;
  std::filesystem::create_directories(dir / "home");
  std::filesystem::create_directories(dir / "run");
  ::chmod((dir / "run").c_str(), 0700);

  // Inside the session: create and unlock the login keyring with a password on
  // standard input, start its Secret Service, then run the probe steps.
  const std::string probe = KEYCHAIN_PROBE_PATH;
  const std::string script =
      "set -e\n"
      "eval \"$(printf 'test-password' | gnome-keyring-daemon --unlock --components=secrets)\"\n"
      "eval \"$(gnome-keyring-daemon --start --components=secrets)\"\n"
      "P='" +
      probe +
      "'\n"
      "echo \"1 $($P lookup tarnic tarnic-local:tarnic-db-key)\"\n"
      "echo \"2 $($P store tarnic tarnic-local:tarnic-db-key 'first secret é')\"\n"
      "echo \"3 $($P lookup tarnic tarnic-local:tarnic-db-key)\"\n"
      "echo \"4 $($P store tarnic tarnic-local:tarnic-db-key second)\"\n"
      "echo \"5 $($P lookup tarnic tarnic-local:tarnic-db-key)\"\n"
      "echo \"6 $($P lookup tarnic other-account)\"\n"
      "echo \"7 $($P lookup other-service tarnic-local:tarnic-db-key)\"\n";
  // `env` so that our variables replace inherited ones instead of following them.
  auto r = test_support::run(
      {"env", "-u", "DBUS_SESSION_BUS_ADDRESS", "HOME=" + (dir / "home").string(),
       "XDG_DATA_HOME=" + (dir / "home" / ".local/share").string(), "XDG_RUNTIME_DIR=" + (dir / "run").string(),
       "DISPLAY=", "dbus-run-session", "--", "sh", "-c", script},
      {.timeout_seconds = 60});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "1 absent\n"
            "2 stored\n"
            "3 secret:first secret é\n"
            "4 stored\n"
            "5 secret:second\n"
            "6 absent\n"
            "7 absent\n")
      << r.err;
}

TEST(SecretServiceKeychain, NoSessionBusIsNoAccess) {
  if (!test_support::have_program("dbus-run-session")) GTEST_SKIP();
  test_support::TempDir dir;
  // No bus at all: the probe must report the access text, not absence.
  auto r = test_support::run({"env", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string(),
                              "DISPLAY=", "HOME=" + dir.path().string(), KEYCHAIN_PROBE_PATH, "lookup", "tarnic",
                              "tarnic-local:tarnic-db-key"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("error:Couldn't access platform secure storage: ")) << r.out;
}

}  // namespace
