#include "javainterface.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/LogCapture.h"

namespace javahost {
namespace {

TEST(ClassPath, JarsFoldersAndOptionsGivenAsTheyStand) {
  kyrtest::LogCapture log;
  EXPECT_EQ(JavaInterface::getClassPathForJars("/app/lib/app.jar"), "-Djava.class.path=/app/lib/app.jar");
  EXPECT_EQ(JavaInterface::getClassPathForJars("/my.jarfiles/x"), "-Djava.class.path=/my.jarfiles/x");
  EXPECT_EQ(log.events().size(), 0u);

  EXPECT_EQ(JavaInterface::getClassPathForJars(""), "");
  EXPECT_EQ(JavaInterface::getClassPathForJars("-Djava.class.path=a.zip:b"), "-Djava.class.path=a.zip:b");
  const auto warnings = log.events("com.velmo.javahost.JavaInterface", "WARN");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].message, "'' is not a jar, nor it appears to be a valid directory");
  EXPECT_EQ(warnings[1].message, "'-Djava.class.path=a.zip:b' is not a jar, nor it appears to be a valid directory");
}

TEST(ClassPath, FolderListsItsFilesButNotItsFolders) {
  kyrtest::TempDir dir;
  std::ofstream(dir.file("a.jar")) << "x";
  std::ofstream(dir.file("b.txt")) << "x";
  mkdir(dir.file("sub").c_str(), 0755);
  std::ofstream(dir.file("sub/c.jar")) << "x";
  const std::string option = JavaInterface::getClassPathForJars(dir.path());
  const std::string prefix = "-Djava.class.path=";
  ASSERT_EQ(option.rfind(prefix, 0), 0u);
  std::vector<std::string> entries;
  std::string rest = option.substr(prefix.size());
  ASSERT_EQ(rest.back(), ':') << option;
  for (size_t at; (at = rest.find(':')) != std::string::npos; rest.erase(0, at + 1)) entries.push_back(rest.substr(0, at));
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{dir.file("a.jar"), dir.file("b.txt")}));

  kyrtest::TempDir empty;
  EXPECT_EQ(JavaInterface::getClassPathForJars(empty.path()), prefix);
}

TEST(Bridge, MissingLibraryOrCreationFunctionFailsWithTheFatalText) {
  struct Case {
    std::string library;
    std::string text;
  } cases[] = {
      {"", "unable to load the Java Virtual Machine from ''"},
      {"/nonexistent/libjvm.so", "unable to load the Java Virtual Machine from '/nonexistent/libjvm.so'"},
      {kyrtest::binaryDir() + "/libkyrcommon.so",
       "Could not find the JNI_CreateJavaVM function in the Virtual Machine DLL '" + kyrtest::binaryDir() +
           "/libkyrcommon.so'"},
  };
  for (const auto& c : cases) {
    kyrtest::LogCapture log;
    JavaConfig config;
    config.jvmDllPath = c.library;
    config.stopMethod.className = "org.example.Main";
    JavaInterface bridge(config);
    EXPECT_FALSE(bridge.startService(nullptr, nullptr));
    const auto fatal = log.events("com.velmo.javahost.JavaInterface", "FATAL");
    ASSERT_EQ(fatal.size(), 1u) << c.library;
    EXPECT_EQ(fatal[0].message, c.text);
    // Nothing runs, so a stop finds nothing to stop.
    EXPECT_TRUE(bridge.stopService());
    EXPECT_TRUE(log.contains("StopService: no valid JVM loaded, assuming already unloaded"));
    EXPECT_TRUE(bridge.stopMachine(0));
    EXPECT_TRUE(log.contains("StopMachine: no valid JVM loaded, assuming already unloaded"));
  }
}

}  // namespace
}  // namespace javahost

namespace javahost {
namespace {

bool mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(path) != std::string::npos) return true;
  }
  return false;
}

TEST(Bridge, LibraryStaysMappedOnceAMachineWasAskedFor) {
  const std::string library = kyrtest::binaryDir() + "/libfakejvm.so";
  kyrtest::LogCapture log;
  {
    JavaConfig config;
    config.jvmDllPath = library;
    JavaInterface bridge(config);
    EXPECT_FALSE(bridge.startService(nullptr, nullptr));
    EXPECT_EQ(log.count("com.velmo.javahost.JavaInterface", "FATAL"), 1u);
    EXPECT_TRUE(log.contains("Could not initialize the Java Virtual Machine."));
  }
  // Released by the bridge, yet threads the machine may have started still find their code.
  EXPECT_TRUE(mapped(library));
}

}  // namespace
}  // namespace javahost
