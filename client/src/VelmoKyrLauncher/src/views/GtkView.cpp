/*
 * Shows the logon's progress in a GTK window and passes the user's actions to the controller.
 * run() shows the window and enters GTK's main loop; an idle callback starts the work, and a timer
 * then polls the controller until it reports the end. However the window closes while the loop
 * runs, onDestroy() stops the timer, clears the widget pointers and ends the loop. The display
 * methods test those pointers first, so calls arriving after the window has gone do nothing.
 */
#include "views/GtkView.h"

#include <cstdlib>
#include <filesystem>

#include "KYRCommon/TextConversion.h"
#include "platform/ChildProcess.h"

namespace KYRLauncher {

const char* const kWindowTitle = "VELMO KYR Server Logon";
const char* const kExitLabel = "Exit";
const char* const kLogButtonLabel = "Browse to detailed logfile ...";
const char* const kFolderOpener = "/usr/bin/xdg-open";

namespace {

// About the dialog's 345 by 147 units in the original's font.
constexpr int kWindowWidth = 520;
constexpr int kWindowHeight = 240;

// A variable that is set but empty counts as not set.
bool environmentSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

std::string withoutCarriageReturns(const std::wstring& text) {
  std::string out = KYRCommon::wideStringToUtf8ForLog(text);
  // Erasing the CR leaves the LF at `at`, so the search goes on from there: "a\r\nb" becomes
  // "a\nb". A CR without an LF after it is kept.
  std::string::size_type at = 0;
  while ((at = out.find("\r\n", at)) != std::string::npos) out.erase(at, 1);
  return out;
}

}  // namespace

bool desktopAvailable() {
  if (!environmentSet("DISPLAY") && !environmentSet("WAYLAND_DISPLAY")) return false;
  // Unlike gtk_init(), this returns false instead of ending the process when no display can be
  // opened. It also does the initialisation that must precede building a view.
  return gtk_init_check(nullptr, nullptr);
}

// Builds the widgets but shows nothing yet. The controller is not set here, and run() and several
// handlers use it without a test, so it must be in place before run().
GtkView::GtkView(std::string caption, std::string logFilePath, std::string folderOpener)
    : caption_(std::move(caption)), logFilePath_(std::move(logFilePath)), folderOpener_(std::move(folderOpener)) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), kWindowTitle);
  gtk_window_set_default_size(GTK_WINDOW(window_), kWindowWidth, kWindowHeight);
  gtk_container_set_border_width(GTK_CONTAINER(window_), 8);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_container_add(GTK_CONTAINER(window_), box);

  GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scrolled), GTK_SHADOW_IN);
  textView_ = gtk_text_view_new();
  gtk_text_view_set_editable(GTK_TEXT_VIEW(textView_), FALSE);
  gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(textView_), FALSE);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(textView_), GTK_WRAP_WORD_CHAR);
  gtk_container_add(GTK_CONTAINER(scrolled), textView_);
  // The text area alone expands, so resizing the window leaves the progress bar and the buttons at
  // their natural height.
  gtk_box_pack_start(GTK_BOX(box), scrolled, TRUE, TRUE, 0);

  progressBar_ = gtk_progress_bar_new();
  gtk_box_pack_start(GTK_BOX(box), progressBar_, FALSE, FALSE, 0);

  GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
  gtk_box_set_spacing(GTK_BOX(buttons), 8);
  logButton_ = gtk_button_new_with_label(kLogButtonLabel);
  exitButton_ = gtk_button_new_with_label(kExitLabel);
  gtk_container_add(GTK_CONTAINER(buttons), logButton_);
  gtk_container_add(GTK_CONTAINER(buttons), exitButton_);
  gtk_box_pack_start(GTK_BOX(box), buttons, FALSE, FALSE, 0);

  // "delete-event" is a request that onDelete() may turn down; "destroy" reports that the window
  // is really going.
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
  g_signal_connect(exitButton_, "clicked", G_CALLBACK(onExit), this);
  g_signal_connect(logButton_, "clicked", G_CALLBACK(onShowLog), this);
}

GtkView::~GtkView() {
  // The idle callback holds a pointer to this view. It is still pending if the loop ended before
  // the callback ran.
  if (startSource_ != 0) g_source_remove(startSource_);
  // Destroyed outside GTK's loop: no handler of this view may run any more.
  if (errorDialog_ != nullptr) {
    g_signal_handlers_disconnect_by_data(errorDialog_, this);
    gtk_widget_destroy(errorDialog_);
  }
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
}

int GtkView::run(bool startAtOnce) {
  gtk_widget_show_all(window_);
  // Started from the loop rather than called here, so the work begins once GTK is processing
  // events. Without this flag the window just waits for the user.
  if (startAtOnce) startSource_ = g_idle_add(onStart, this);
  gtk_main();
  // closeView() destroys the window without asking the controller, so the request is made here for
  // that path too, before the exit code is read.
  controller_->requestClose();
  return controller_->exitCode();
}

gboolean GtkView::onStart(gpointer data) {
  auto* self = static_cast<GtkView*>(data);
  // Returning G_SOURCE_REMOVE ends this source, so its id is cleared first; the destructor would
  // otherwise try to remove a source that no longer exists.
  self->startSource_ = 0;
  self->controller_->start();
  const auto period = static_cast<guint>(ProgressController::kRefreshStep.count());
  self->timer_ = g_timeout_add(period, onRefresh, self);
  return G_SOURCE_REMOVE;
}

gboolean GtkView::onRefresh(gpointer data) {
  auto* self = static_cast<GtkView*>(data);
  // The outcome may close the window, which ends the timer with it.
  if (self->controller_->refresh() && self->timer_ != 0) return G_SOURCE_CONTINUE;
  // Reached when the controller has finished or when onDestroy() has already reset the timer
  // during refresh(). Clearing the id keeps onDestroy() from removing the source a second time.
  self->timer_ = 0;
  return G_SOURCE_REMOVE;
}

// FALSE lets GTK go on with its default action, which destroys the window and so leads to
// onDestroy().
gboolean GtkView::onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  // TRUE keeps the window: the worker still writes what it shows.
  return static_cast<GtkView*>(data)->controller_->requestClose() ? FALSE : TRUE;
}

void GtkView::onDestroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkView*>(data);
  if (self->timer_ != 0) {
    g_source_remove(self->timer_);
    self->timer_ = 0;
  }
  // The child widgets go with the window, so their pointers are cleared together. Testing one of
  // them is therefore enough elsewhere.
  self->window_ = nullptr;
  self->textView_ = nullptr;
  self->progressBar_ = nullptr;
  self->exitButton_ = nullptr;
  self->logButton_ = nullptr;
  // Destroying the dialog runs onErrorDestroy(), which clears errorDialog_, so the destructor does
  // not touch it again.
  if (self->errorDialog_ != nullptr) gtk_widget_destroy(self->errorDialog_);
  gtk_main_quit();
}

void GtkView::onExit(GtkButton*, gpointer data) {
  auto* self = static_cast<GtkView*>(data);
  // The window is tested after requestClose() returns, so one that went away during that call is
  // not destroyed twice.
  if (self->controller_->requestClose() && self->window_ != nullptr) gtk_widget_destroy(self->window_);
}

void GtkView::onShowLog(GtkButton*, gpointer data) {
  auto* self = static_cast<GtkView*>(data);
  if (self->logFilePath_.empty()) return;
  std::string folder = std::filesystem::path(self->logFilePath_).parent_path().string();
  // A bare file name has no parent path, so the current directory is opened. A path such as
  // "/var/log/kyr/a.log" gives "/var/log/kyr".
  if (folder.empty()) folder = ".";
  try {
    Platform::ProcessStart start;
    start.program = self->folderOpener_;
    // The first argument is the program itself, following the argv[0] convention; the folder is
    // the actual parameter.
    start.arguments = {self->folderOpener_, folder};
    start.input = Platform::ProcessStart::kNullDevice;
    Platform::reapWhenEnded(Platform::startProcess(start));
  } catch (const std::exception&) {
    // Without an opener the button shows nothing, as the log file's place is also in the error output.
  }
}

void GtkView::showText(const std::wstring& text) {
  if (textView_ == nullptr) return;
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(textView_));
  const std::string shown = withoutCarriageReturns(text);
  // The length is in bytes of UTF-8, not in characters, which is what size() gives and what GTK
  // expects.
  gtk_text_buffer_set_text(buffer, shown.c_str(), static_cast<gint>(shown.size()));
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(buffer, &end);
  // Each call replaces the whole text, so the cursor is put at the end and scrolled into view
  // again; the latest lines stay visible.
  gtk_text_buffer_place_cursor(buffer, &end);
  gtk_text_view_scroll_to_mark(GTK_TEXT_VIEW(textView_), gtk_text_buffer_get_insert(buffer), 0.0, FALSE, 0.0, 1.0);
}

void GtkView::showProgress(int percent) {
  if (progressBar_ == nullptr) return;
  // Values outside 0 to 100 are pulled to the nearer end: -5 shows an empty bar, 150 a full one,
  // and 45 gives the fraction 0.45.
  const int clamped = percent < 0 ? 0 : percent > 100 ? 100 : percent;
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progressBar_), clamped / 100.0);
}

void GtkView::enableButtons(bool enabled) {
  if (window_ == nullptr) return;
  gtk_widget_set_sensitive(exitButton_, enabled);
  gtk_widget_set_sensitive(logButton_, enabled);
}

// Returns at once instead of waiting for an answer, so the timer and the window go on working
// while the dialog is open.
void GtkView::showError(const std::wstring& lastError) {
  if (window_ == nullptr) return;
  const std::string text = KYRCommon::wideStringToUtf8ForLog(lastError);
  // The message goes in through "%s", so percent signs in an error text are not read as format
  // directives.
  errorDialog_ = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                        GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(errorDialog_), caption_.c_str());
  g_signal_connect(errorDialog_, "response", G_CALLBACK(onErrorResponse), this);
  // Needed besides "response" because the dialog can also disappear together with its parent
  // window; errorDialog_ is cleared either way.
  g_signal_connect(errorDialog_, "destroy", G_CALLBACK(onErrorDestroy), this);
  gtk_widget_show_all(errorDialog_);
}

void GtkView::onErrorResponse(GtkDialog* dialog, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(dialog)); }

void GtkView::onErrorDestroy(GtkWidget*, gpointer data) { static_cast<GtkView*>(data)->errorDialog_ = nullptr; }

// Closes without asking the controller for consent. During run() the destroy handler then ends the
// main loop.
void GtkView::closeView() {
  if (window_ != nullptr) gtk_widget_destroy(window_);
}

std::string GtkView::shownText() const {
  if (textView_ == nullptr) return std::string();
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(textView_));
  GtkTextIter start;
  GtkTextIter end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  // GTK returns a newly allocated copy, so it is put into a string and released with g_free().
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  std::string out(text);
  g_free(text);
  return out;
}

// Gives the fraction from 0.0 to 1.0, not the percentage, and 0.0 once the window is gone.
double GtkView::shownFraction() const {
  return progressBar_ == nullptr ? 0.0 : gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(progressBar_));
}

}  // namespace KYRLauncher
