/*
 * Starts a real Chromium and drives it through a DevTools tab, checking page input, script
 * results, error texts and time-outs. A tab is opened from the shared browser pointer, so a test
 * lets go of the tab first and then of the browser, whose end must take the process and the
 * profile folder with it. The second test lets an idle browser end itself.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/devtools_browser.hpp"
#include "platform/devtools_tab.hpp"

namespace morvane::platform {
namespace {

// As root Chromium refuses its sandbox; the test takes what runs here.
std::shared_ptr<DevToolsBrowser> launch_here() {
  ChromiumLaunchOptions options;
  auto browser = DevToolsBrowser::launch(options, nullptr);
  // A refused start is accepted only for root and only when the message names the flag, and is
  // then tried again without the sandbox. If that fails too the result is null, so callers must
  // check it.
  if (!browser) {
    EXPECT_EQ(::geteuid(), 0u) << browser.error();
    EXPECT_NE(browser.error().find("--no-sandbox"), std::string::npos) << browser.error();
    options.sandbox = false;
    browser = DevToolsBrowser::launch(options, nullptr);
  }
  EXPECT_TRUE(browser.has_value()) << browser.error();
  return browser ? *browser : nullptr;
}

// Signal 0 sends nothing and just tests whether the process exists. A child that has ended but was
// not reaped still counts as existing, so this waits for both, for about 200 * 25 ms = 5 seconds.
bool gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

TEST(DevToolsBrowser, DrivesAPageInAPrivateProfileThatGoesWithTheBrowser) {
  auto browser = launch_here();
  ASSERT_TRUE(browser);
  const std::filesystem::path folder = browser->profile_folder();
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Noted now, because the browser object no longer exists when the process is checked.
  const pid_t pid = browser->pid();

  auto tab = DevToolsTab::open(browser);
  ASSERT_TRUE(tab.has_value()) << tab.error();
  ASSERT_TRUE((*tab)->navigate("data:text/html,<title>Hello</title><input id=q><button id=b "
                               "onclick=\"document.title='clicked'\">b</button>"));
  EXPECT_EQ((*tab)->title(), "Hello");
  ASSERT_TRUE((*tab)->type("#q", "ab"));
  EXPECT_EQ((*tab)->evaluate("document.querySelector('#q').value")->value, "ab");
  ASSERT_TRUE((*tab)->click("#b"));
  EXPECT_EQ((*tab)->evaluate("document.title")->value, "clicked");
  // A promise is awaited, so its result comes back and not the promise itself.
  EXPECT_EQ((*tab)->evaluate("Promise.resolve(7)")->value, 7);
  EXPECT_TRUE((*tab)->evaluate("(() => { throw new Error('boom'); })()").error().starts_with("Evaluation failed: "));
  EXPECT_EQ((*tab)->press_key("NoSuchKey").error(), "Unknown key 'NoSuchKey'.");

  (*tab)->set_default_timeout(std::chrono::milliseconds(200));
  EXPECT_EQ((*tab)->wait_for_selector("#none").error(), "Timed out after 200 ms waiting for selector '#none'.");
  EXPECT_EQ(browser->call("No.such", {}).error().empty(), false);

  // The tab may share ownership of the browser, so it has to go first for the next reset to end
  // the process.
  tab->reset();
  browser.reset();
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(DevToolsBrowser, IdleTimeOutEndsTheBrowser) {
  ChromiumLaunchOptions options;
  options.sandbox = ::geteuid() != 0;
  options.idle_timeout = std::chrono::seconds(1);
  auto browser = DevToolsBrowser::launch(options, nullptr);
  ASSERT_TRUE(browser.has_value()) << browser.error();
  // A call that waits longer than the time-out for its answer is not cut.
  {
    auto tab = DevToolsTab::open(*browser);
    ASSERT_TRUE(tab.has_value()) << tab.error();
    // The answer takes 2500 ms, well past the idle limit of one second, so an open call must count
    // as use.
    auto late = (*tab)->evaluate("new Promise(done => setTimeout(() => done(5), 2500))");
    ASSERT_TRUE(late.has_value()) << late.error();
    EXPECT_EQ(late->value, 5);
  }
  for (int i = 0; i < 100 && (*browser)->connected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE((*browser)->connected());
  EXPECT_EQ((*browser)->call("Browser.getVersion", {}).error(), kBrowserConnectionClosed);
}

}  // namespace
}  // namespace morvane::platform
