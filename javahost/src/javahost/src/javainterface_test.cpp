/*
 * Checks the class path option built from a jar path, and how a bridge answers when no virtual
 * machine can be had. The bridge tests hand a configuration to a fresh JavaInterface, expect its
 * start to answer false, and tell the reasons apart by the fatal text caught in a LogCapture. A
 * stand-alone library whose machine creation fails lets a start get past loading without real
 * Java. What stays loaded is read from the process's own memory map, so those checks need Linux.
 */
#include "javainterface.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <utility>

#include <gtest/gtest.h>

#include "testing/LogCapture.h"

namespace javahost {
namespace {

// The second path has ".jar" only in a folder's name and is still taken as a single entry, with no
// warning.
TEST(ClassPath, JarsFoldersAndOptionsGivenAsTheyStand) {
  kyrtest::LogCapture log;
  EXPECT_EQ(JavaInterface::getClassPathForJars("/app/lib/app.jar"), "-Djava.class.path=/app/lib/app.jar");
  EXPECT_EQ(JavaInterface::getClassPathForJars("/my.jarfiles/x"), "-Djava.class.path=/my.jarfiles/x");
  EXPECT_EQ(log.events().size(), 0u);

  // Input that is neither jar nor folder comes back unchanged with a warning. That lets a
  // ready-made option pass through, and turns an empty path into an empty option.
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
  // A colon follows each entry, the last one too. The loop below relies on it: it cuts off the
  // text before each colon, so "x/a.jar:x/b.txt:" gives two entries and leaves nothing over.
  ASSERT_EQ(rest.back(), ':') << option;
  for (size_t at; (at = rest.find(':')) != std::string::npos; rest.erase(0, at + 1)) entries.push_back(rest.substr(0, at));
  // The order in which a folder lists its files is not fixed, so the entries are sorted before
  // they are compared.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{dir.file("a.jar"), dir.file("b.txt")}));

  // An empty folder still gives the option, with an empty list after the equals sign.
  kyrtest::TempDir empty;
  EXPECT_EQ(JavaInterface::getClassPathForJars(empty.path()), prefix);
}

// The first two libraries cannot be loaded. The third loads but has no JNI_CreateJavaVM, so it
// fails one step later with another text.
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
    // With a stop method configured, the stop below shows that the absent machine is noticed
    // before any Java call is tried.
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

// Searches /proc/self/maps, which names the file behind each mapping of this process. The match is
// on part of a line, so pass a full path: a short one could match another file.
bool mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(path) != std::string::npos) return true;
  }
  return false;
}

// Only the first two cases pass the ownership check and reach machine creation; the others must
// stop at the check, with a text naming the file or folder at fault.
TEST(Bridge, AsRootRefusesALibraryOrClassPathOthersCouldChange) {
  // The rule applies to effective user 0 alone, so another user would see none of these refusals.
  if (geteuid() != 0) GTEST_SKIP() << "runs as root only";
  kyrtest::TempDir dir;
  for (const char* folder : {"safe", "open", "sticky", "jars"}) ASSERT_EQ(mkdir(dir.file(folder).c_str(), 0755), 0);
  // The mode given to mkdir is reduced by the umask, so the write bits for others are set by
  // chmod.
  ASSERT_EQ(chmod(dir.file("open").c_str(), 0777), 0);
  // In a sticky folder, users cannot rename or remove files they do not own. This one is therefore
  // accepted although everyone may write to it.
  ASSERT_EQ(chmod(dir.file("sticky").c_str(), 01777), 0);
  // Copies of a library whose machine creation fails: an accepted one gets as far as that.
  const std::string fake = kyrtest::binaryDir() + "/libfakejvm.so";
  const std::pair<const char*, mode_t> files[] = {
      {"safe/libjvm.so", 0644}, {"safe/shared-libjvm.so", 0666}, {"open/libjvm.so", 0644}, {"sticky/libjvm.so", 0644},
      {"safe/app.jar", 0644},   {"safe/shared.jar", 0664},       {"jars/a.jar", 0644},     {"jars/b.jar", 0646},
  };
  for (const auto& f : files) {
    std::filesystem::copy_file(fake, dir.file(f.first));
    ASSERT_EQ(chmod(dir.file(f.first).c_str(), f.second), 0);
  }
  // The link sits in a good folder but leads into the open one. Its expected fault names the open
  // folder, so the check has to follow links.
  ASSERT_EQ(symlink(dir.file("open/libjvm.so").c_str(), dir.file("safe/link-libjvm.so").c_str()), 0);

  // Starts with the quote that closes the path and ends with the quote that opens the fault's
  // path; the lambda below fills in both sides.
  const std::string rule = "' and every folder above it must belong to root and be writable by no one else when "
                           "javahost runs as root ('";
  auto writable = [&](const std::string& what, const std::string& path, const std::string& fault) {
    return what + " '" + path + rule + fault + "' is writable by others)";
  };
  struct Case {
    std::string library;
    std::string jars;
    std::string fatal;
  } cases[] = {
      {dir.file("safe/libjvm.so"), dir.file("safe/app.jar"), "Could not initialize the Java Virtual Machine."},
      {dir.file("sticky/libjvm.so"), "", "Could not initialize the Java Virtual Machine."},
      {dir.file("safe/shared-libjvm.so"), "",
       writable("the Java Virtual Machine library", dir.file("safe/shared-libjvm.so"), dir.file("safe/shared-libjvm.so"))},
      {dir.file("open/libjvm.so"), "",
       writable("the Java Virtual Machine library", dir.file("open/libjvm.so"), dir.file("open"))},
      {dir.file("safe/link-libjvm.so"), "",
       writable("the Java Virtual Machine library", dir.file("safe/link-libjvm.so"), dir.file("open"))},
      {dir.file("safe/libjvm.so"), dir.file("safe/shared.jar"),
       writable("the class path entry", dir.file("safe/shared.jar"), dir.file("safe/shared.jar"))},
      {dir.file("safe/libjvm.so"), dir.file("jars"),
       writable("the class path entry", dir.file("jars/b.jar"), dir.file("jars/b.jar"))},
  };
  // For the "jars" folder the fault is b.jar with mode 0646: the files in a class path folder are
  // checked one by one, and a.jar with 0644 passes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library + " " + c.jars);
    kyrtest::LogCapture log;
    JavaConfig config;
    config.jvmDllPath = c.library;
    config.jvmJarPath = c.jars;
    JavaInterface bridge(config);
    EXPECT_FALSE(bridge.startService(nullptr, nullptr));
    const auto fatal = log.events("com.velmo.javahost.JavaInterface", "FATAL");
    ASSERT_EQ(fatal.size(), 1u);
    EXPECT_EQ(fatal[0].message, c.fatal);
  }
  // A refused library was never mapped.
  EXPECT_FALSE(mapped(dir.file("safe/shared-libjvm.so")));
  // The link case is covered here too, since the memory map shows the file a link leads to.
  EXPECT_FALSE(mapped(dir.file("open/libjvm.so")));
}

TEST(Bridge, LibraryStaysMappedOnceAMachineWasAskedFor) {
  const std::string library = kyrtest::binaryDir() + "/libfakejvm.so";
  kyrtest::LogCapture log;
  {
    // The bridge lives only in this block, so the check after it sees what remains once its
    // destructor has run.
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
