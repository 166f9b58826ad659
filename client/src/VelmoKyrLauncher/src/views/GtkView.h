#pragma once

#include <gtk/gtk.h>

#include <string>

#include "progress/ProgressController.h"

namespace KYRLauncher {

// The desktop window's texts.
extern const char* const kWindowTitle;      // "VELMO KYR Server Logon"
extern const char* const kExitLabel;        // "Exit"
extern const char* const kLogButtonLabel;   // "Browse to detailed logfile ..."
// The program that opens the log file's folder.
extern const char* const kFolderOpener;     // "/usr/bin/xdg-open"

// True when a display is present and GTK can use it (DISPLAY or WAYLAND_DISPLAY set, GTK initialised).
bool desktopAvailable();

// The launch's window: the progress text, a progress bar, the log-file button and Exit. A failure's last
// error shows in a message dialog titled `caption`. The window cannot be closed while the worker runs (the
// close is refused, as Exit is disabled); once it is closed nothing is shown in it any more.
//
// Thread: made, run and destroyed on the thread that initialised GTK; the controller is driven from the
// window's refresh timer there.
class GtkView : public IProgressView {
public:
  // `folderOpener` is started with the log file's folder when the log-file button is pressed (nothing
  // happens when `logFilePath` is empty).
  GtkView(std::string caption, std::string logFilePath, std::string folderOpener = kFolderOpener);
  ~GtkView() override;
  GtkView(const GtkView&) = delete;
  GtkView& operator=(const GtkView&) = delete;

  void showText(const std::wstring& text) override;
  void showProgress(int percent) override;
  void enableButtons(bool enabled) override;
  void showError(const std::wstring& lastError) override;
  void closeView() override;

  // The controller the window's buttons and timer drive; it must outlive run().
  void attach(ProgressController& controller) { controller_ = &controller; }

  // Shows the window, starts the launch when asked (once the window is up) and runs GTK's loop until the
  // window is closed. The program's exit code.
  int run(bool startAtOnce);

  // For tests, on the GTK thread: the window (null once closed), its widgets, the shown text (UTF-8, lines
  // ending in "\n"), the error dialog while it is open.
  GtkWidget* window() const { return window_; }
  GtkWidget* exitButton() const { return exitButton_; }
  GtkWidget* logButton() const { return logButton_; }
  GtkWidget* errorDialog() const { return errorDialog_; }
  std::string shownText() const;
  double shownFraction() const;

private:
  static gboolean onRefresh(gpointer self);
  static gboolean onStart(gpointer self);
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void onDestroy(GtkWidget*, gpointer self);
  static void onExit(GtkButton*, gpointer self);
  static void onShowLog(GtkButton*, gpointer self);
  static void onErrorResponse(GtkDialog* dialog, gint, gpointer self);
  static void onErrorDestroy(GtkWidget*, gpointer self);

  ProgressController* controller_ = nullptr;
  std::string caption_;
  std::string logFilePath_;
  std::string folderOpener_;
  GtkWidget* window_ = nullptr;
  GtkWidget* textView_ = nullptr;
  GtkWidget* progressBar_ = nullptr;
  GtkWidget* exitButton_ = nullptr;
  GtkWidget* logButton_ = nullptr;
  GtkWidget* errorDialog_ = nullptr;
  guint timer_ = 0;
  guint startSource_ = 0;
};

}  // namespace KYRLauncher
