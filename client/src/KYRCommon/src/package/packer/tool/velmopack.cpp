// velmopack: writes a packed application from a folder.
//
//   velmopack [--plain] [--level N] [--header KEY=VALUE]... <folder> <package.velmopack>
//
// Without a "Time" header the current time is written; without "Version" the version 1.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include "package/packer/PackWriter.h"

// Returns 0 on success, 1 when the package cannot be written and 2 for a wrong command line.
int main(int argc, char** argv) {
  kyrtools::package::PackOptions options;
  bool hasTime = false;
  bool hasVersion = false;
  int i = 1;
  // Options end at the first argument without a leading "--"; the folder and the package must
  // follow.
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    const std::string option = argv[i];
    if (option == "--plain") {
      options.compress = false;
    } else if (option == "--level" && i + 1 < argc) {
      options.level = std::atoi(argv[++i]);
    } else if (option == "--header" && i + 1 < argc) {
      const std::string line = argv[++i];
      // Splits at the first "=", so "Name=a=b" gives the key "Name" and the value "a=b".
      const size_t equals = line.find('=');
      if (equals == std::string::npos) {
        std::fprintf(stderr, "velmopack: --header wants KEY=VALUE\n");
        return 2;
      }
      const std::string key = line.substr(0, equals);
      hasTime = hasTime || key == "Time";
      hasVersion = hasVersion || key == "Version";
      options.header.emplace_back(key, line.substr(equals + 1));
    } else {
      // Also reached by "--level" or "--header" as the last argument, where the value is missing.
      std::fprintf(stderr, "velmopack: unknown option %s\n", option.c_str());
      return 2;
    }
  }
  if (argc - i != 2) {
    std::fprintf(stderr, "usage: velmopack [--plain] [--level N] [--header KEY=VALUE]... <folder> <package>\n");
    return 2;
  }
  // Header lines are written in the order of this list: a default Version goes to the front, a
  // default Time to the end.
  if (!hasVersion) options.header.insert(options.header.begin(), {"Version", "1"});
  if (!hasTime) options.header.emplace_back("Time", std::to_string(static_cast<long long>(std::time(nullptr))));
  try {
    kyrtools::package::writePackage(argv[i], argv[i + 1], options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmopack: %s\n", e.what());
    return 1;
  }
  return 0;
}
