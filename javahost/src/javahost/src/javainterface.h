#pragma once

#include <functional>
#include <string>

#include "common/DynamicLib.h"
#include "settings.h"
#include "svcrun/ServerApp.h"

struct JavaVM_;
struct JNIEnv_;

namespace javahost {

// Runs the configured Java program inside this process: loads the virtual machine library named in the
// settings, creates one virtual machine, redirects System.out and System.err when asked, and calls the
// static start method; at the stop the static stop method, or System.exit(0) when none is configured.
// Everything is written to the logger "com.velmo.javahost.JavaInterface"; the functions answer true or
// false and raise nothing.
//
// The virtual machine library stays mapped until the process ends once a machine was created in it: the
// machine's threads run its code until then.
// Thread: start and stop on the thread that created the machine (the runner's).
class JavaInterface {
public:
  explicit JavaInterface(JavaConfig config);
  virtual ~JavaInterface();
  JavaInterface(const JavaInterface&) = delete;
  JavaInterface& operator=(const JavaInterface&) = delete;

  bool startService(svcrun::IServiceControl* control, svcrun::IService* service);
  bool stopService();
  bool stopMachine(int exitStatus);

  // The class path option for a jar path (a jar, a folder of files, or an option given as it stands).
  static std::string getClassPathForJars(const std::string& jarPath);

  // Runs when the virtual machine ends the process (System.exit anywhere in Java), before the process
  // leaves with the machine's code: the service ends in order there.
  static void setExitAction(std::function<void(int)> action);

private:
  JavaConfig config_;
  Common::DynamicLib jvmLibrary_;
  JavaVM_* jvm_ = nullptr;
  JNIEnv_* env_ = nullptr;
};

}  // namespace javahost
