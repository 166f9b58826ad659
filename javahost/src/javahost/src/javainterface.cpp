/*
 * Runs a Java application inside this process through JNI: startService loads the virtual machine
 * library, creates the machine and calls a configured static Java method, and stopService calls a
 * second one or goes through System.exit. The JNI helpers log their own failures, clear pending
 * exceptions and report a bool, which startService and stopService turn into their own result.
 * Both work through env_, which startService sets and which JNI ties to the thread that created
 * the machine, so the stop must come on that same thread. When Java ends the process itself,
 * ExitHandler runs the action stored by setExitAction, flushes the log and exits. The exit action
 * and the console pipe belong to the process, not to one object.
 */
#include "javainterface.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <jni.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <log4cxx/logger.h>

#include "logging.h"

namespace javahost {

namespace {

log4cxx::LoggerPtr javainterfaceLogger() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("com.velmo.javahost.JavaInterface");
  return l;
}

// Guards the std::function below, which one thread may set while a thread of the machine reads it
// in ExitHandler.
std::mutex exitActionMutex;
// The function object is allocated once and never freed, so no static destructor can take it away
// while a thread of the machine may still reach ExitHandler.
std::function<void(int)>& exitAction() {
  static auto* action = new std::function<void(int)>();
  return *action;
}

// The virtual machine's exit hook. The machine calls it when it ends the process; the service is ended in
// order here, as no stop of the runner will come.
void JNICALL ExitHandler(jint code) {
  LOG4CXX_INFO(javainterfaceLogger(), "JVM terminated with code " << code << ", terminating service");
  std::function<void(int)> action;
  {
    // Only the copy is made under the lock. The action runs after it is released, so it may take
    // long or call setExitAction itself without a deadlock on this non-recursive mutex.
    std::lock_guard<std::mutex> hold(exitActionMutex);
    action = exitAction();
  }
  if (action) action(code);
  // _exit skips atexit handlers and static destructors, so log output still held in buffers would
  // be lost without this flush.
  flushLogging();
  // Static destructors must not run while the machine's threads still do.
  _exit(code);
}

// Console events become signals here: Ctrl-C (SIGINT), Ctrl-Break (SIGQUIT), the terminal closed
// (SIGHUP). Once installed they no longer reach the virtual machine's own handlers (which would end the
// process); a thread of ours logs them, as nothing but write(2) may run in the handler.
int consolePipe[2] = {-1, -1};
// Keeps the process to one pipe and one reader thread, however often a service is started.
std::once_flag consoleOnce;

// Runs in signal context on whichever thread was interrupted. errno is saved and restored because
// that thread may be between a failed call and its look at errno. The write end is non-blocking,
// so a full pipe makes the write fail instead of hanging the thread.
void onConsoleSignal(int signo) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  if (::write(consolePipe[1], &b, 1) < 0) {
    // A full pipe already holds enough to log.
  }
  errno = saved;
}

// Creates the pipe and its reader once, then installs the handlers on each call. The pipe has to
// exist first, since a signal may arrive as soon as sigaction returns.
void CtrlHandler() {
  std::call_once(consoleOnce, [] {
    if (::pipe2(consolePipe, O_CLOEXEC) != 0) return;
    ::fcntl(consolePipe[1], F_SETFL, O_NONBLOCK);
    // A new thread inherits the signal mask of its creator. Blocking everything around the
    // creation means the reader never runs a signal handler itself; the caller's own mask is put
    // back afterwards.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    std::thread([] {
      for (;;) {
        unsigned char b = 0;
        // Blocks until a handler writes a byte; each byte gives one log line, whatever signal it
        // stands for. An interrupted read is repeated, while end of file or another error ends the
        // thread.
        const ssize_t n = ::read(consolePipe[0], &b, 1);
        if (n == 1) LOG4CXX_INFO(javainterfaceLogger(), "ConsoleControlHandler detected control-type event");
        else if (!(n < 0 && errno == EINTR)) return;
      }
    }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  });
  // Still -1 when pipe2 failed. The handlers are then not installed, and since call_once counts
  // that run as done, later calls end here too.
  if (consolePipe[1] < 0) return;
  struct sigaction sa {};
  sa.sa_handler = onConsoleSignal;
  sigemptyset(&sa.sa_mask);
  // System calls interrupted in other code are restarted where the system allows it, instead of
  // failing with EINTR.
  sa.sa_flags = SA_RESTART;
  for (int signo : {SIGINT, SIGQUIT, SIGHUP}) sigaction(signo, &sa, nullptr);
}

// FindClass wants slashes between package names: "a.b.Main" becomes "a/b/Main". A null pointer
// gives an empty string and a warning.
std::string getClassAsPath(const std::string* name) {
  LOG4CXX_TRACE(javainterfaceLogger(), "getClassAsPath('" << (name ? *name : std::string("<null>")) << "')");
  if (!name) {
    LOG4CXX_WARN(javainterfaceLogger(), "NULL classname specified, returning NULL path");
    return {};
  }
  std::string path = *name;
  for (char& c : path) {
    if (c == '.') c = '/';
  }
  LOG4CXX_TRACE(javainterfaceLogger(), "Generated class path '" << path << "'");
  return path;
}

// Clearing matters as much as reporting: most JNI functions must not be called while an exception
// is pending, so the caller could not safely go on or try something else.
bool exceptionRaised(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  LOG4CXX_WARN(javainterfaceLogger(), "Java run-time exception was generated");
  env->ExceptionDescribe();
  env->ExceptionClear();
  return true;
}

// A JNI step failed when it gave null or left an exception pending (which is then described and cleared).
bool failed(JNIEnv* env, const void* result) {
  // Called before the null test, so that a null result does not leave its exception pending.
  const bool pending = exceptionRaised(env);
  return pending || result == nullptr;
}

// Does through JNI what System.setOut(new PrintStream(new FileOutputStream(path, true))) does in
// Java, or the setErr counterpart. Each step needs the result of earlier ones, so the first
// failure ends it with false and the stream stays as it was.
bool redirectStream(JNIEnv* env, const std::string& path, bool isErr, bool overwrite) {
  const std::string stream = isErr ? "System.err" : "System.out";
  const std::string setter = isErr ? "setErr" : "setOut";
  // The texts passed in end with an open quote; the stream name and the closing quote are added
  // here, giving for example "... for redirect of 'System.err'".
  auto fail = [&](const std::string& text) {
    LOG4CXX_ERROR(javainterfaceLogger(), text << stream << "'");
    return false;
  };
  jstring jpath = env->NewStringUTF(path.c_str());
  if (failed(env, jpath)) return fail("Could not create a path string for '");
  jclass fosClass = env->FindClass("java/io/FileOutputStream");
  if (failed(env, fosClass)) return fail("Could not find the FileOutputStream class for redirect of '");
  jmethodID ctor = nullptr;
  bool append = false;
  if (!overwrite) {
    ctor = env->GetMethodID(fosClass, "<init>", "(Ljava/lang/String;Z)V");
    if (failed(env, ctor)) ctor = nullptr;
    else append = true;
  }
  // Reached without a constructor either because overwriting was asked for or because the
  // appending one was not found. In both cases the file is opened with the one-argument
  // constructor, which truncates it.
  if (!ctor) {
    ctor = env->GetMethodID(fosClass, "<init>", "(Ljava/lang/String;)V");
    if (failed(env, ctor)) return fail("Could not find the FileOutputStream constructor for redirect of '");
  }
  jobject fos = append ? env->NewObject(fosClass, ctor, jpath, JNI_TRUE) : env->NewObject(fosClass, ctor, jpath);
  if (failed(env, fos)) return fail("Could not create a FileOutputStream for redirect of '");
  jclass psClass = env->FindClass("java/io/PrintStream");
  if (failed(env, psClass)) return fail("Could not find the PrintStream class for redirect of '");
  jmethodID psCtor = env->GetMethodID(psClass, "<init>", "(Ljava/io/OutputStream;)V");
  if (failed(env, psCtor)) return fail("Could not find the PrintStream constructor for redirect of '");
  jobject ps = env->NewObject(psClass, psCtor, fos);
  if (failed(env, ps)) return fail("Could not create a PrintStream for redirect of '");
  jclass systemClass = env->FindClass("java/lang/System");
  if (failed(env, systemClass)) return fail("Could not find the System class for redirect of '");
  jmethodID set = env->GetStaticMethodID(systemClass, setter.c_str(), "(Ljava/io/PrintStream;)V");
  if (failed(env, set)) return fail("Could not find the " + setter + " method for redirect of '");
  env->CallStaticVoidMethod(systemClass, set, ps);
  if (exceptionRaised(env)) return fail("Could not call the " + setter + " method for redirect of '");
  return true;
}

// Calls a static Java method of the form void name(String[]) on the current thread and returns
// only when that method does. A start method that blocks therefore holds up startService as well.
// An exception thrown by the method counts as failure.
bool invokeClassMethod(JNIEnv* env, const ClassMethodCall& call) {
  LOG4CXX_TRACE(javainterfaceLogger(), "invokeClassMethod('" << call.className << "', '" << call.methodName << "', ...)");
  auto fail = [](const char* text) {
    LOG4CXX_ERROR(javainterfaceLogger(), text);
    return false;
  };
  const std::string path = getClassAsPath(&call.className);
  jclass cls = env->FindClass(path.c_str());
  if (failed(env, cls)) return fail("Could not find the service class");
  LOG4CXX_TRACE(javainterfaceLogger(), "Found service class");
  jmethodID method = env->GetStaticMethodID(cls, call.methodName.c_str(), "([Ljava/lang/String;)V");
  if (failed(env, method)) return fail("Could not find the service method");
  LOG4CXX_TRACE(javainterfaceLogger(), "Found service method");
  jclass stringClass = env->FindClass("java/lang/String");
  if (failed(env, stringClass)) return fail("Could not find the String class.");
  LOG4CXX_TRACE(javainterfaceLogger(), "Found String class");
  // With no parameters the method receives an array of length zero, not null.
  jobjectArray args = env->NewObjectArray(static_cast<jsize>(call.params.size()), stringClass, nullptr);
  if (failed(env, args)) return fail("Could not create a string parameter array.");
  LOG4CXX_TRACE(javainterfaceLogger(), "Created parameter array");
  for (size_t i = 0; i < call.params.size(); ++i) {
    jstring s = env->NewStringUTF(call.params[i].c_str());
    if (failed(env, s)) return fail("Could not create a parameter string object.");
    env->SetObjectArrayElement(args, static_cast<jsize>(i), s);
    if (exceptionRaised(env)) return fail("Could not set an element in the string parameter array.");
    // The array keeps the string alive. Dropping the local reference stops a long parameter list
    // from piling up references until this native code is done.
    env->DeleteLocalRef(s);
  }
  LOG4CXX_TRACE(javainterfaceLogger(), "Filled parameter array");
  LOG4CXX_INFO(javainterfaceLogger(), "Invoking static method '" << call.className << "." << call.methodName << "' now");
  env->CallStaticVoidMethod(cls, method, args);
  if (exceptionRaised(env)) return fail("Could not call the service method.");
  LOG4CXX_INFO(javainterfaceLogger(), "Static method '" << call.className << "." << call.methodName << "' completed ok");
  return true;
}

bool invokeExitMethod(JNIEnv* env, int status) {
  LOG4CXX_TRACE(javainterfaceLogger(), "invokeExitMethod( exitStatusCode = " << status << ")");
  const std::string systemName = "java.lang.System";
  const std::string path = getClassAsPath(&systemName);
  jclass cls = env->FindClass(path.c_str());
  if (failed(env, cls)) {
    LOG4CXX_ERROR(javainterfaceLogger(), "Could not find the System class.");
    return false;
  }
  LOG4CXX_TRACE(javainterfaceLogger(), "Found System class");
  jmethodID exitMethod = env->GetStaticMethodID(cls, "exit", "(I)V");
  if (failed(env, exitMethod)) {
    LOG4CXX_ERROR(javainterfaceLogger(), "Could not find the System.exit method.");
    return false;
  }
  LOG4CXX_TRACE(javainterfaceLogger(), "Found System.exit method");
  LOG4CXX_INFO(javainterfaceLogger(), "Invoking static exit method now");
  // System.exit does not return normally: the machine calls ExitHandler, which ends the process.
  // The lines below matter when the call comes back, for instance with an exception.
  env->CallStaticVoidMethod(cls, exitMethod, static_cast<jint>(status));
  if (exceptionRaised(env)) {
    LOG4CXX_ERROR(javainterfaceLogger(), "Could not call the System.exit method.");
    return false;
  }
  LOG4CXX_INFO(javainterfaceLogger(), "System.exit method completed ok");
  return true;
}

// The refusal of the first class path entry that others could change, or empty; an option given as it
// stands names no entries that could be told apart from other options.
std::string classPathRefusal(const std::string& option) {
  const std::string prefix = "-Djava.class.path=";
  if (option.rfind(prefix, 0) != 0) return {};
  // For "-Djava.class.path=a.jar:b.jar" the prefix is 18 characters, so from runs 18, 24 and then
  // 30, past the size of 29, after checking "a.jar" and "b.jar". The <= means that an empty entry
  // after a trailing colon is checked too.
  for (size_t from = prefix.size(); from <= option.size();) {
    size_t to = option.find(':', from);
    if (to == std::string::npos) to = option.size();
    const std::string refusal = refusalAsRoot("the class path entry", option.substr(from, to - from));
    if (!refusal.empty()) return refusal;
    from = to + 1;
  }
  return {};
}

using CreateJavaVMFunction = jint(JNICALL*)(JavaVM**, void**, void*);

}  // namespace

JavaInterface::JavaInterface(JavaConfig config) : config_(std::move(config)) {}

JavaInterface::~JavaInterface() = default;

// Replaces the action for the whole process. An empty function is allowed; ExitHandler then goes
// straight to flushing and exiting.
void JavaInterface::setExitAction(std::function<void(int)> action) {
  std::lock_guard<std::mutex> hold(exitActionMutex);
  exitAction() = std::move(action);
}

// Builds the class path option in one of three ways. Text containing ".jar" anywhere is used as it
// stands, so a list such as "a.jar:b.jar" works. A directory is expanded to its regular files,
// whatever their extension, without descending into subdirectories. Anything else is returned
// unchanged and becomes a machine option of its own.
std::string JavaInterface::getClassPathForJars(const std::string& jarPath) {
  const std::string option = "-Djava.class.path=";
  if (jarPath.size() >= 4 && jarPath.find(".jar") != std::string::npos) return option + jarPath;
  std::error_code ec;
  if (!jarPath.empty() && std::filesystem::is_directory(jarPath, ec)) {
    std::string list;
    // The order of the entries is whatever the file system yields, so nothing may depend on which
    // file comes first in the class path. Each entry is followed by a colon, the last one
    // included.
    for (std::filesystem::directory_iterator it(jarPath, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code fileEc;
      if (!it->is_regular_file(fileEc)) continue;
      // Java's path-list separator on this system.
      list += (std::filesystem::path(jarPath) / it->path().filename()).string() + ":";
    }
    return option + list;
  }
  LOG4CXX_WARN(javainterfaceLogger(), "'" << jarPath << "' is not a jar, nor it appears to be a valid directory");
  return jarPath;
}

bool JavaInterface::startService(svcrun::IServiceControl*, svcrun::IService*) {
  LOG4CXX_TRACE(javainterfaceLogger(), "StartService");
  const std::string& path = config_.jvmDllPath;
  // Checked before loading, because loading a library already runs its initialisation code.
  if (const std::string refusal = refusalAsRoot("the Java Virtual Machine library", path); !refusal.empty()) {
    LOG4CXX_FATAL(javainterfaceLogger(), refusal);
    return false;
  }
  if (path.empty() || !jvmLibrary_.load(path)) {
    LOG4CXX_FATAL(javainterfaceLogger(), "unable to load the Java Virtual Machine from '" << path << "'");
    return false;
  }
  auto create = jvmLibrary_.function<CreateJavaVMFunction>("JNI_CreateJavaVM");
  if (!create) {
    LOG4CXX_FATAL(javainterfaceLogger(), "Could not find the JNI_CreateJavaVM function in the Virtual Machine DLL '" << path << "'");
    jvmLibrary_.unload();
    return false;
  }

  // JavaVMOption holds bare char pointers. This copy, exitOption and classPathOption own the
  // characters, so they must stay alive and unmodified until the create call has returned.
  std::vector<std::string> texts = config_.jvmOptions;
  const std::string classPath = getClassPathForJars(config_.jvmJarPath);
  std::vector<JavaVMOption> options;
  for (auto& t : texts) options.push_back(JavaVMOption{t.data(), nullptr});
  std::string exitOption = "exit";
  // The "exit" option hands the machine the hook it calls in place of ending the process itself.
  options.push_back(JavaVMOption{exitOption.data(), reinterpret_cast<void*>(&ExitHandler)});
  std::string classPathOption = classPath;
  options.push_back(JavaVMOption{classPathOption.data(), nullptr});
  LOG4CXX_INFO(javainterfaceLogger(), "Using as classpath '" << classPath << "'");
  // The machine loads its classes from there with our privileges.
  if (const std::string refusal = classPathRefusal(classPath); !refusal.empty()) {
    LOG4CXX_FATAL(javainterfaceLogger(), refusal);
    jvmLibrary_.unload();
    return false;
  }

  JavaVMInitArgs args{};
  args.version = 0x10008;
  args.nOptions = static_cast<jint>(options.size());
  args.options = options.data();
  args.ignoreUnrecognized = JNI_TRUE;

  // From here on code of the library may run on threads of its own until the process ends: it stays
  // mapped whatever becomes of this object's handle.
  if (dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) == nullptr) {
    // RTLD_NOLOAD loads nothing new, so a null result means the library loaded above could not be
    // pinned. The machine is not created then, as a later unload could unmap code its threads are
    // running.
    LOG4CXX_FATAL(javainterfaceLogger(), "Could not initialize the Java Virtual Machine.");
    jvmLibrary_.unload();
    return false;
  }
  JavaVM* jvm = nullptr;
  void* env = nullptr;
  const jint rc = create(&jvm, &env, &args);
  if (rc < 0 || jvm == nullptr || env == nullptr) {
    LOG4CXX_FATAL(javainterfaceLogger(), "Could not initialize the Java Virtual Machine.");
    jvmLibrary_.unload();
    return false;
  }
  jvm_ = jvm;
  env_ = static_cast<JNIEnv*>(env);
  LOG4CXX_TRACE(javainterfaceLogger(), "Java Virtual Machine initialised, got env reference");

  // Comes after the machine is created, since the last sigaction call wins and the machine may
  // install handlers of its own while starting.
  if (config_.overrideConsoleHandler) CtrlHandler();

  // Done before the start method so that the application's first output already goes to the files.
  // An empty file name leaves that stream alone.
  if ((!config_.stdOutFile.empty() && !redirectStream(env_, config_.stdOutFile, false, config_.overWriteFiles)) ||
      (!config_.stdErrFile.empty() && !redirectStream(env_, config_.stdErrFile, true, config_.overWriteFiles))) {
    jvmLibrary_.unload();
    return false;
  }
  if (invokeClassMethod(env_, config_.startMethod)) {
    LOG4CXX_TRACE(javainterfaceLogger(), "Start function invoked, application loaded");
    return true;
  }
  LOG4CXX_ERROR(javainterfaceLogger(), "Failed to invoke the service start function.");
  jvmLibrary_.unload();
  return false;
}

// Without a stop class the machine is ended through System.exit with status 0. Otherwise the stop
// method is called and the library handle released whether or not that succeeded; the result tells
// only how the call went.
bool JavaInterface::stopService() {
  LOG4CXX_TRACE(javainterfaceLogger(), "StopService");
  if (config_.stopMethod.className.empty()) return stopMachine(0);
  if (!jvmLibrary_.isLoaded()) {
    LOG4CXX_WARN(javainterfaceLogger(), "StopService: no valid JVM loaded, assuming already unloaded");
    return true;
  }
  const bool ok = invokeClassMethod(env_, config_.stopMethod);
  if (!ok) LOG4CXX_ERROR(javainterfaceLogger(), "Failed to invoke the service stop function.");
  jvmLibrary_.unload();
  return ok;
}

bool JavaInterface::stopMachine(int exitStatus) {
  LOG4CXX_TRACE(javainterfaceLogger(), "StopMachine");
  // Tested before env_ is used, as only startService sets it. Nothing loaded counts as a
  // successful stop.
  if (!jvmLibrary_.isLoaded()) {
    LOG4CXX_WARN(javainterfaceLogger(), "StopMachine: no valid JVM loaded, assuming already unloaded");
    return true;
  }
  // The status travels through System.exit to ExitHandler, which passes it to the exit action and
  // uses it as the exit code of the process.
  const bool ok = invokeExitMethod(env_, exitStatus);
  if (!ok) LOG4CXX_ERROR(javainterfaceLogger(), "Failed to invoke the system exit function.");
  jvmLibrary_.unload();
  return ok;
}

}  // namespace javahost
