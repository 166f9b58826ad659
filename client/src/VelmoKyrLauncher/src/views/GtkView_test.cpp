#include "views/GtkView.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "common/Descriptor.h"
#include "platform/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/TempDir.h"

namespace {

using KYRConnector::IMessenger;
using KYRLauncher::GtkView;
using KYRLauncher::ProgressController;
using namespace std::chrono_literals;

constexpr auto kBound = 15s;

// An X server of the test's own, on a display number it picks itself.
class XServer {
public:
  ~XServer() {
    if (pid_ > 0) Platform::stopProcess(pid_, 5000ms);
  }
  // The display's name (":N"), empty when the server did not come up in time.
  std::string start() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "";
    Common::Descriptor readEnd(fds[0]);
    Common::Descriptor writeEnd(fds[1]);
    Platform::ProcessStart start;
    start.program = "/usr/bin/Xvfb";
    // The display number comes back on its standard output once the server accepts connections.
    start.arguments = {"Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset"};
    start.input = Platform::ProcessStart::kNullDevice;
    start.output = writeEnd.get();
    start.error = Platform::ProcessStart::kNullDevice;
    pid_ = Platform::startProcess(start);
    writeEnd.reset();
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (number.empty() || number.back() != '\n') {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      struct pollfd p{readEnd.get(), POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char c[32];
      const ssize_t got = read(readEnd.get(), c, sizeof(c));
      if (got <= 0) return "";
      number.append(c, static_cast<size_t>(got));
    }
    number.pop_back();
    return ":" + number;
  }

private:
  pid_t pid_ = -1;
};

// Runs a program to its end within the bound; its standard output.
std::string runTool(const std::vector<std::string>& arguments, bool* succeeded = nullptr) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  Common::Descriptor readEnd(fds[0]);
  Common::Descriptor writeEnd(fds[1]);
  Platform::ProcessStart start;
  start.program = arguments[0];
  start.arguments = arguments;
  start.input = Platform::ProcessStart::kNullDevice;
  start.output = writeEnd.get();
  const pid_t pid = Platform::startProcess(start);
  writeEnd.reset();
  std::string out;
  char buffer[256];
  struct pollfd p{readEnd.get(), POLLIN, 0};
  while (poll(&p, 1, 10000) > 0) {
    const ssize_t got = read(readEnd.get(), buffer, sizeof(buffer));
    if (got <= 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  const Platform::ProcessEnd end = Platform::waitOrKill(pid, 10000ms);
  if (succeeded != nullptr) *succeeded = end.succeeded();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The id of the first window with exactly this name, polled for within the bound; empty when none came.
std::string findWindow(const std::string& name) {
  std::string id;
  kyrtest::eventually(
      [&] {
        id = runTool({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"});
        id = id.substr(0, id.find('\n'));
        if (id.empty()) std::this_thread::sleep_for(50ms);
        return !id.empty();
      },
      static_cast<int>(std::chrono::milliseconds(kBound).count()));
  return id;
}

// Runs `work` on the GTK thread and waits (bounded) for its result. A GTK thread that does not answer
// ends the test program: the test must not hang.
template <typename Result>
Result onGtk(std::function<Result()> work) {
  auto task = std::make_shared<std::packaged_task<Result()>>(std::move(work));
  std::future<Result> result = task->get_future();
  auto* call = new std::function<void()>([task] { (*task)(); });
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(data);
        (*f)();
        delete f;
        return G_SOURCE_REMOVE;
      },
      call);
  if (result.wait_for(kBound) != std::future_status::ready) {
    fprintf(stderr, "the GTK thread did not answer\n");
    _exit(2);
  }
  return result.get();
}

// The centre of a widget in its top-level window's coordinates.
std::pair<int, int> centreOf(GtkWidget* widget) {
  GtkAllocation allocation;
  gtk_widget_get_allocation(widget, &allocation);
  int x = 0;
  int y = 0;
  gtk_widget_translate_coordinates(widget, gtk_widget_get_toplevel(widget), allocation.width / 2,
                                   allocation.height / 2, &x, &y);
  return {x, y};
}

void click(const std::string& window, std::pair<int, int> at) {
  runTool({"/usr/bin/xdotool", "mousemove", "--window", window, std::to_string(at.first), std::to_string(at.second),
           "click", "1"});
}

// A launch that reports, then waits for the test before it fails.
class GatedFailure {
public:
  int operator()(IMessenger& m) {
    m.onProgress(L"Connecting to wss://kyr.example:8443...");
    m.progress(40);
    m.onProgress(L"Downloading application...");
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kBound, [&] { return released_; })) m.onProgress(L"not released");
    m.onError(L"Application startup error/Cannot connect to authentication service [error 1200].");
    return m.onComplete(false);
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
};

// Each case has an X server of its own, which GTK uses for the rest of the test program's run.
class GtkViewTest : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string display = server_.start();
    ASSERT_FALSE(display.empty()) << "Xvfb did not start";
    setenv("DISPLAY", display.c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(KYRLauncher::desktopAvailable());
  }

private:
  XServer server_;
};

TEST_F(GtkViewTest, ASuccessfulLaunchClosesTheWindowByItself) {
  GtkView view("VelmoKyrLauncher", "");
  ProgressController controller(view, [](IMessenger& m) {
    m.onProgress(L"Started application successfully.");
    return m.onComplete(true);
  });
  view.attach(controller);
  // Bounded: a window that stays open is closed by the test, which then fails.
  const guint guard = g_timeout_add(
      static_cast<guint>(std::chrono::milliseconds(kBound).count()),
      [](gpointer data) -> gboolean {
        auto* v = static_cast<GtkView*>(data);
        if (v->window() != nullptr) gtk_widget_destroy(v->window());
        return G_SOURCE_REMOVE;
      },
      &view);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(view.run(true), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kBound);
  g_source_remove(guard);
  EXPECT_EQ(view.window(), nullptr);
  EXPECT_EQ(controller.state(), ProgressController::State::Closed);
}

TEST_F(GtkViewTest, AFailedLaunchInTheWindowIsShownAndClickedThrough) {
  kyrtest::TempDir dir("kyrlauncher-window");
  // Stands in for the folder opener: notes the folder it was given.
  const std::string opener = dir.file("opener");
  const std::string opened = dir.file("opened");
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened << "'\n";
  chmod(opener.c_str(), 0700);
  const std::string logFile = dir.file("VelmoKyrLauncher.log.txt");

  GatedFailure launch;
  GtkView view("VelmoKyrLauncher", logFile, opener);
  ProgressController controller(view, [&](IMessenger& m) { return launch(m); });
  view.attach(controller);

  std::atomic<bool> loopEnded{false};
  std::thread driver([&] {
    // Whatever fails below, the launch and the window end, so that the test does not wait for them.
    struct End {
      GatedFailure& launch;
      GtkView& view;
      std::atomic<bool>& loopEnded;
      ~End() {
        launch.release();
        if (loopEnded) return;
        onGtk<bool>([this] {
          if (view.window() != nullptr) gtk_widget_destroy(view.window());
          return true;
        });
      }
    } end{launch, view, loopEnded};

    const std::string window = findWindow(KYRLauncher::kWindowTitle);
    ASSERT_FALSE(window.empty());
    EXPECT_EQ(runTool({"/usr/bin/xdotool", "getwindowname", window}), "VELMO KYR Server Logon");

    // Running: the text grows, the buttons are off and the window will not close.
    ASSERT_TRUE(kyrtest::eventually(
        [&] { return onGtk<bool>([&] { return view.shownText().find("Downloading") != std::string::npos; }); },
        15000));
    EXPECT_EQ(onGtk<std::string>([&] { return view.shownText(); }),
              "Connecting to wss://kyr.example:8443...\nDownloading application...\n");
    EXPECT_DOUBLE_EQ(onGtk<double>([&] { return view.shownFraction(); }), 0.4);
    EXPECT_FALSE(onGtk<bool>([&] { return gtk_widget_get_sensitive(view.exitButton()) == TRUE; }));
    EXPECT_TRUE(onGtk<bool>([&] {
      gtk_window_close(GTK_WINDOW(view.window()));
      return view.window() != nullptr;
    }));

    // The failure: the error dialog over the window, the buttons back.
    launch.release();
    const std::string dialog = findWindow("VelmoKyrLauncher");
    ASSERT_FALSE(dialog.empty());
    EXPECT_EQ(onGtk<std::string>([&] {
                GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(view.errorDialog()));
                GList* children = gtk_container_get_children(GTK_CONTAINER(area));
                std::string text = gtk_label_get_text(GTK_LABEL(children->data));
                g_list_free(children);
                return text;
              }),
              "Application startup error/Cannot connect to authentication service [error 1200].");
    EXPECT_EQ(onGtk<std::string>([&] { return view.shownText(); }),
              "Connecting to wss://kyr.example:8443...\nDownloading application...\n"
              "Application startup error/Cannot connect to authentication service [error 1200].\n"
              "FAILED to launch VELMO KYR\n");
    EXPECT_DOUBLE_EQ(onGtk<double>([&] { return view.shownFraction(); }), 0.0);
    EXPECT_TRUE(onGtk<bool>([&] { return gtk_widget_get_sensitive(view.exitButton()) == TRUE; }));

    // Let the dialog draw, then keep a picture of the failed launch in the build tree.
    std::this_thread::sleep_for(300ms);
    const std::string screenshot = std::string(KYR_LAUNCHER_SCREENSHOT_DIR) + "/launcher-window-failure.png";
    std::filesystem::remove(screenshot);
    EXPECT_TRUE(onGtk<bool>([&] {
      GdkWindow* root = gdk_get_default_root_window();
      GdkPixbuf* picture =
          gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
      if (picture == nullptr) return false;
      const bool saved = gdk_pixbuf_save(picture, screenshot.c_str(), "png", nullptr, nullptr) == TRUE;
      g_object_unref(picture);
      return saved;
    }));
    EXPECT_GT(std::filesystem::file_size(screenshot), 1000u);

    // OK closes the dialog; the log-file button hands the log's folder to the opener; Exit closes.
    click(dialog, onGtk<std::pair<int, int>>([&] {
            return centreOf(gtk_dialog_get_widget_for_response(GTK_DIALOG(view.errorDialog()), GTK_RESPONSE_OK));
          }));
    EXPECT_TRUE(kyrtest::eventually([&] { return onGtk<bool>([&] { return view.errorDialog() == nullptr; }); },
                                    15000));
    click(window, onGtk<std::pair<int, int>>([&] { return centreOf(view.logButton()); }));
    EXPECT_TRUE(kyrtest::eventually(
        [&] {
          std::ifstream in(opened);
          std::stringstream text;
          text << in.rdbuf();
          return text.str() == dir.path();
        },
        15000));
    click(window, onGtk<std::pair<int, int>>([&] { return centreOf(view.exitButton()); }));
    EXPECT_TRUE(kyrtest::eventually([&] { return onGtk<bool>([&] { return view.window() == nullptr; }); }, 15000));
  });
  const int code = view.run(true);
  loopEnded = true;
  driver.join();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(controller.state(), ProgressController::State::Closed);
}

}  // namespace
