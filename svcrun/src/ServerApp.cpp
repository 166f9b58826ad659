/*
 * Runs an IService in a terminal or under systemd, and writes, enables or removes the unit file
 * for it. Both kinds of run put a context in a slot guarded by a mutex, call start, block until a
 * stop is requested, then call stop and return the context's exit code. Signals travel from the
 * handler through a pipe to one thread, which locks the matching slot and asks the context there
 * to stop. Failures reach reportError under Windows API names, with errno values turned into Win32
 * numbers.
 */
#include "svcrun/ServerApp.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "Notify.h"
#include "Units.h"
#include "common/Lock.h"
#include "common/TextConversion.h"

namespace svcrun {

namespace {

// Decodes with the current C locale, one character per turn. Invalid, incomplete and zero bytes
// are each copied as one character: in a UTF-8 locale a lone byte 0xE9 at the end becomes U+00E9.
std::wstring widen(const std::string& text) {
  std::wstring out;
  std::mbstate_t state{};
  const char* p = text.c_str();
  const char* end = p + text.size();
  while (p < end) {
    wchar_t wc = 0;
    const size_t n = std::mbrtowc(&wc, p, static_cast<size_t>(end - p), &state);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0) {
      // A byte the current code set cannot read stays visible as itself.
      out += static_cast<wchar_t>(static_cast<unsigned char>(*p++));
      state = std::mbstate_t{};
      continue;
    }
    out += wc;
    p += n;
  }
  return out;
}

// The wide text is a temporary that dies when reportError returns, so a service that keeps it must
// copy it.
void report(IService* service, const char* operation, int code, const std::string& detail = std::string()) {
  service->reportError(widen(failureText(operation, code, detail)).c_str());
}

void say(const char* message) { std::cout << message << std::endl; }

// ---------------------------------------------------------------------------------------------------------
// Signals reach the runs through one pipe: the handler only writes the signal's number, and one thread of
// the library reads it and acts, so nothing but write(2) runs in signal context.

int signalPipe[2] = {-1, -1};
// A failed pipe2 still uses up this flag: both ends stay -1 and later installHandler calls return
// false without another try.
std::once_flag signalPipeOnce;

// The interrupted code may be about to read errno, so the handler puts it back. The write end does
// not block, so a full pipe cannot hang the interrupted thread.
void onSignal(int signo) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  if (::write(signalPipe[1], &b, 1) < 0) {
    // A full pipe already holds enough wake-ups.
  }
  errno = saved;
}

void dispatchSignal(int signo);

// One byte is one signal number. The detached thread serves later runs too and ends only when read
// reports end of file or an error other than EINTR.
void signalThread() {
  for (;;) {
    unsigned char b = 0;
    const ssize_t n = ::read(signalPipe[0], &b, 1);
    if (n == 1) dispatchSignal(b);
    else if (n < 0 && errno == EINTR) continue;
    else return;
  }
}

// Installs (again) the runner's handler for `signo`. Installing again puts it back in front of handlers that
// a service's start installed meanwhile (the Java virtual machine's).
bool installHandler(int signo) {
  std::call_once(signalPipeOnce, [] {
    if (::pipe2(signalPipe, O_CLOEXEC) != 0) return;
    ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
    // The reader gets no signals itself, so a handler never interrupts the dispatch it feeds.
    sigset_t all, old;
    sigfillset(&all);
    // A new thread inherits its creator's signal mask, so the signals are blocked before it is
    // made and the caller's mask is restored afterwards.
    pthread_sigmask(SIG_BLOCK, &all, &old);
    std::thread(signalThread).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  });
  if (signalPipe[1] < 0) return false;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  // Lets blocking calls such as a pipe read resume after the handler instead of failing with EINTR
  // in the service's code.
  sa.sa_flags = SA_RESTART;
  return ::sigaction(signo, &sa, nullptr) == 0;
}

// ---------------------------------------------------------------------------------------------------------
// Terminal runs

class ConsoleContext : public IServiceControl {
public:
  explicit ConsoleContext(IService* s) : service(s) {}

  // The last code stored before the runner reads it wins: requestStop(3) followed by Ctrl-C, which
  // passes 0, can end the run with 0. A stop requested during start is not lost, because the
  // runner tests the flag before it waits.
  void requestStop(int code) override {
    // The runner holds the lock while the service starts; a start that ends its own run must not wait for
    // itself.
    const bool ownThread = owner.load() == std::this_thread::get_id();
    if (!ownThread) lock.Acquire();
    exitCode = code;
    running = false;
    condition.Signal();
    if (!ownThread) lock.Release();
  }

  IService* service;
  Common::Lock lock;
  Common::ConditionVariable condition{&lock};
  bool running = true;
  int32_t exitCode = 0;
  // The runner's thread id while it holds the lock around start or stop, and the empty id while it
  // waits. It is atomic because requestStop reads it before taking the lock.
  std::atomic<std::thread::id> owner{};
};

std::mutex consoleSlot;  // guards activeConsoleContext and every handler call that uses it
ConsoleContext* activeConsoleContext = nullptr;

// ---------------------------------------------------------------------------------------------------------
// Service runs

enum class State { StartPending, Running, StopPending, Stopped };
// Counts on across runs of the process: a first run sends 1 for its start and 2 for its stop, and
// the next one begins at 3.
std::atomic<uint32_t> checkPoint{1};

class ServiceContext : public IServiceControl {
public:
  ServiceContext(IService* s, std::wstring name) : service(s), serviceName(std::move(name)) {}

  // The code is stored before the signal, so the thread that wakes up finds it in place.
  void requestStop(int code) override {
    exitCode = code;
    signalStop();
  }
  // SIGTERM comes straight here and leaves exitCode alone, so such a run returns 0 unless the
  // service gave another code.
  void signalStop() {
    Common::AutoLock hold(lock);
    stopSignalled = true;
    stopped.Broadcast();
  }
  // The flag is never cleared, so a stop signalled while start was still running makes this return
  // at once.
  void waitStop() {
    Common::AutoLock hold(lock);
    while (!stopSignalled) stopped.Wait();
  }
  // The pending states also ask the manager for more time, in microseconds: 60 seconds to start
  // and 15 to stop.
  void reportStatus(State state) {
    std::string message;
    switch (state) {
      case State::StartPending:
        message = "STATUS=Start pending (check point " + std::to_string(checkPoint++) +
                  ")\nEXTEND_TIMEOUT_USEC=60000000";
        break;
      case State::Running: message = "READY=1\nSTATUS=Running"; break;
      case State::StopPending:
        message = "STOPPING=1\nSTATUS=Stop pending (check point " + std::to_string(checkPoint++) +
                  ")\nEXTEND_TIMEOUT_USEC=15000000";
        break;
      case State::Stopped: message = "STATUS=Stopped"; break;
    }
    // As with the Windows status report, a state the manager does not take changes nothing here.
    notifier.send(message);
  }

  IService* service;
  std::wstring serviceName;
  Notifier notifier;
  Common::Lock lock;
  Common::ConditionVariable stopped{&lock};
  bool stopSignalled = false;
  std::atomic<int32_t> exitCode{0};
};

std::mutex serviceSlot;
ServiceContext* activeServiceContext = nullptr;

// The slot's lock is held through the call, which keeps the runner from deleting the context
// meanwhile. A signal that finds no active run does nothing.
void dispatchSignal(int signo) {
  if (signo == SIGINT || signo == SIGHUP) {
    std::lock_guard<std::mutex> hold(consoleSlot);
    if (activeConsoleContext) activeConsoleContext->requestStop(0);
  } else if (signo == SIGTERM) {
    std::lock_guard<std::mutex> hold(serviceSlot);
    if (activeServiceContext) activeServiceContext->signalStop();
  }
}

// Body of the thread that runs the service. If the socket cannot be opened, the service is never
// started. If start returns false, the manager is told Stopped directly, with no Running or Stop
// pending state before it.
void serviceMain(ServiceContext* ctx, const std::string& address) {
  if (!ctx->notifier.open(address)) {
    report(ctx->service, "RegisterServiceCtrlHandlerEx", win32FromErrno(errno));
    return;
  }
  installHandler(SIGTERM);
  ctx->reportStatus(State::StartPending);
  if (ctx->service->start(ctx)) {
    installHandler(SIGTERM);
    ctx->reportStatus(State::Running);
    ctx->waitStop();
    ctx->reportStatus(State::StopPending);
    ctx->service->stop();
  }
  ctx->reportStatus(State::Stopped);
}

// ---------------------------------------------------------------------------------------------------------
// Units

// 0 when `dir` is a folder the caller may use with `mode`, else the Win32 number.
int folderError(const std::string& dir, int mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return win32FromErrno(errno);
  if (!S_ISDIR(st.st_mode)) return win32FromErrno(ENOTDIR);
  // With F_OK it is enough that the folder exists; other modes also test the caller's rights.
  if (mode != F_OK && ::access(dir.c_str(), mode) != 0) return win32FromErrno(errno);
  return 0;
}

// Writes the unit file, then has the manager reload and, with autoStart, enable it. A failed write
// or systemctl step removes the file again, so a later attempt does not meet a half-made unit. An
// empty unit name or text is refused before the disk is touched.
bool createUnit(IService* service, const std::wstring& serviceName, const wchar_t* displayName,
                const std::string& programPath, bool autoStart) {
  const std::string unit = unitFileName(serviceName);
  const std::string description =
      Common::wideToLocal(displayName && *displayName ? displayName : serviceName, Common::BadText::Replace);
  const std::string text = unit.empty() ? std::string() : unitText(programPath, description, autoStart);
  if (text.empty()) {
    report(service, "CreateService", kErrorInvalidName);
    return false;
  }
  const std::string path = unitFolder() + "/" + unit;
  // O_EXCL makes the existence test and the creation one step, so an existing unit is never
  // overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    report(service, "CreateService", errno == EEXIST ? kErrorServiceExists : win32FromErrno(errno));
    return false;
  }
  size_t done = 0;
  int writeError = 0;
  // write may take only part of the text, so the loop continues from the bytes done. A result of 0
  // counts as EIO, which prevents endless turns.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      writeError = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its error counts unless an earlier
  // one is already held.
  if (::close(fd) != 0 && writeError == 0) writeError = errno;
  if (writeError != 0) {
    ::unlink(path.c_str());
    report(service, "CreateService", win32FromErrno(writeError));
    return false;
  }
  // The reload comes first so that the manager knows the new file when it is asked to enable it.
  std::vector<std::vector<std::string>> steps{{"daemon-reload"}};
  if (autoStart) steps.push_back({"enable", unit});
  for (const auto& step : steps) {
    const int status = runSystemctl(step);
    if (status != 0) {
      ::unlink(path.c_str());
      std::string command = "systemctl";
      for (const auto& a : step) command += " " + a;
      report(service, "CreateService", kErrorGenFailure,
             command + (status < 0 ? " could not be run" : " ended with status " + std::to_string(status)));
      return false;
    }
  }
  return true;
}

// An existing unit is accepted without comparing its contents. Write access to the folder is
// demanded only when a unit must be created, so an installed service can run under an account that
// cannot write there.
bool ensureInstalled(IService* service, const std::wstring& serviceName, const wchar_t* displayName) {
  const std::string programPath = ownProgramPath();
  if (programPath.empty()) {
    report(service, "GetModuleFileName", win32FromErrno(errno));
    return false;
  }
  const std::string dir = unitFolder();
  if (const int e = folderError(dir, F_OK)) {
    report(service, "OpenSCManager", e);
    return false;
  }
  const std::string unit = unitFileName(serviceName);
  struct stat st {};
  if (!unit.empty() && ::stat((dir + "/" + unit).c_str(), &st) == 0) {
    say("Service was successfully opened");
    return true;
  }
  // A missing unit is reported before the attempt to create it, so reportError is called even when
  // the installation then succeeds. The errno value is the one left by the failed stat.
  report(service, "OpenService",
         unit.empty() ? kErrorInvalidName : (errno == ENOENT ? kErrorServiceDoesNotExist : win32FromErrno(errno)));
  if (const int e = folderError(dir, W_OK)) {
    report(service, "OpenSCManager", e);
    return false;
  }
  // Created without autoStart: the unit is known to the manager but not enabled.
  if (!createUnit(service, serviceName, displayName, programPath, false)) return false;
  say("Service installed successfully");
  return true;
}

}  // namespace

int ServerApp::runConsole(IService* service) {
  auto* ctx = new ConsoleContext(service);
  {
    std::lock_guard<std::mutex> hold(consoleSlot);
    if (activeConsoleContext) {
      delete ctx;
      return -1;
    }
    activeConsoleContext = ctx;
  }
  ctx->lock.Acquire();
  // Set only after the lock is held, since requestStop skips locking for this thread.
  ctx->owner = std::this_thread::get_id();
  installHandler(SIGINT);
  installHandler(SIGHUP);
  if (service->start(ctx)) {
    installHandler(SIGINT);
    installHandler(SIGHUP);
    ctx->owner = std::thread::id();
    while (ctx->running) ctx->condition.Wait();
    // stop runs with the lock held again, so a requestStop from inside it must be recognised as
    // this thread's own.
    ctx->owner = std::this_thread::get_id();
    service->stop();
  }
  const int code = ctx->exitCode;
  ctx->owner = std::thread::id();
  // The lock must be released before the slot is taken: the signal thread takes the slot first and
  // then this lock, and the opposite order could block both.
  ctx->lock.Release();
  {
    // Taking the slot's lock waits for a handler call that already holds the context.
    std::lock_guard<std::mutex> hold(consoleSlot);
    activeConsoleContext = nullptr;
  }
  delete ctx;
  return code;
}

int ServerApp::runService(IService* service, const wchar_t* serviceName, const wchar_t* displayName) {
  const std::wstring name = serviceName ? serviceName : L"";
  // This precedes the check for $NOTIFY_SOCKET, so a start outside the service manager can still
  // leave a newly installed unit behind.
  if (!ensureInstalled(service, name, displayName)) return -2;
  auto* ctx = new ServiceContext(service, name);
  {
    std::lock_guard<std::mutex> hold(serviceSlot);
    if (activeServiceContext) {
      delete ctx;
      return -1;
    }
    activeServiceContext = ctx;
  }
  const char* address = std::getenv("NOTIFY_SOCKET");
  if (address == nullptr || *address == '\0') {
    report(service, "StartServiceCtrlDispatcher", kErrorFailedServiceControllerConnect);
  } else {
    // start and stop both run on this thread while the caller waits in join, so the context
    // outlives its use there.
    std::thread main(serviceMain, ctx, std::string(address));
    main.join();
  }
  {
    // Waits for a SIGTERM dispatch still using the context; only then may it be deleted.
    std::lock_guard<std::mutex> hold(serviceSlot);
    activeServiceContext = nullptr;
  }
  const int code = ctx->exitCode;
  delete ctx;
  return code;
}

int ServerApp::installService(IService* service, const wchar_t* serviceName, const wchar_t* displayName) {
  const std::string programPath = ownProgramPath();
  if (programPath.empty()) {
    report(service, "GetModuleFileName", win32FromErrno(errno));
    return -1;
  }
  if (const int e = folderError(unitFolder(), W_OK)) {
    report(service, "OpenSCManager", e);
    return -2;
  }
  // Each createUnit failure becomes -3, an invalid name or a failed systemctl step included;
  // reportError carries the difference.
  if (!createUnit(service, serviceName ? serviceName : L"", displayName, programPath, true)) return -3;
  say("Service successfully installed");
  return 0;
}

int ServerApp::uninstallService(IService* service, const wchar_t* serviceName, const wchar_t*) {
  const std::string dir = unitFolder();
  if (const int e = folderError(dir, W_OK)) {
    report(service, "OpenSCManager", e);
    return -1;
  }
  const std::string unit = unitFileName(serviceName ? serviceName : L"");
  struct stat st {};
  if (unit.empty() || ::stat((dir + "/" + unit).c_str(), &st) != 0) {
    report(service, "OpenService",
           unit.empty() ? kErrorInvalidName : (errno == ENOENT ? kErrorServiceDoesNotExist : win32FromErrno(errno)));
    return -2;
  }
  // Disabling comes before the unlink, so when it fails the unit file is still there and the
  // removal can be tried again.
  const int status = runSystemctl({"disable", unit});
  if (status != 0) {
    report(service, "DeleteService", kErrorGenFailure,
           "systemctl disable " + unit + (status < 0 ? " could not be run" : " ended with status " + std::to_string(status)));
    return -3;
  }
  if (::unlink((dir + "/" + unit).c_str()) != 0) {
    report(service, "DeleteService", win32FromErrno(errno));
    return -3;
  }
  // The unit is gone either way; a manager that is not told keeps only a stale view until its next reload.
  runSystemctl({"daemon-reload"});
  say("Service successfully uninstalled");
  return 0;
}

}  // namespace svcrun
