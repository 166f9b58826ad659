/*
 * Turns a log4j-style XML file into level changes on log4cxx loggers. The file's size is asked
 * first, then the whole text is parsed into a property tree, and loggers are touched after both
 * steps succeed, so a failure in either one warns, returns 0 and leaves the levels as they were.
 * The walk then takes the children of the top-level element in file order, so when a name occurs
 * twice the later level stands.
 */
#include "application/LoggerLevels.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <log4cxx/level.h>
#include <log4cxx/logger.h>

namespace kyrsession {

namespace {

namespace pt = boost::property_tree;

log4cxx::LoggerPtr loggerLevelsLogger() {
  static log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("KYR.VelmoKyrSession");
  return instance;
}

// Bounds what a configuration may ask of the parser.
constexpr std::uintmax_t kMaxConfigurationBytes = 1024 * 1024;

// The level a <logger>, <category> or <root> element names in its <level> or <priority> child.
bool levelOf(const pt::ptree& element, std::string& level) {
  for (const char* child : {"level", "priority"}) {
    // The path reads the child's value attribute. A missing or empty one moves on to the next
    // child name, so level wins over priority when both are filled.
    const auto found = element.get_optional<std::string>(std::string(child) + ".<xmlattr>.value");
    if (found && !found->empty()) {
      level = *found;
      return true;
    }
  }
  return false;
}

}  // namespace

int applyLoggerLevels(const std::filesystem::path& file) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  if (error || size > kMaxConfigurationBytes) {
    LOG4CXX_WARN(loggerLevelsLogger(), "Logging configuration '" << file.string() << "' not applied: unreadable or too large");
    return 0;
  }
  pt::ptree tree;
  try {
    pt::read_xml(file.string(), tree, pt::xml_parser::no_comments);
  } catch (const pt::ptree_error& e) {
    LOG4CXX_WARN(loggerLevelsLogger(), "Logging configuration '" << file.string() << "' not applied: " << e.what());
    return 0;
  }
  int applied = 0;
  for (const auto& top : tree) {
    for (const auto& element : top.second) {
      const std::string& kind = element.first;
      std::string level;
      // A logger without a usable level fails this test and ends in the warning branch below.
      if ((kind == "logger" || kind == "category") && levelOf(element.second, level)) {
        const std::string name = element.second.get<std::string>("<xmlattr>.name", "");
        // Skipped without a warning and not counted in the result.
        if (name.empty()) continue;
        log4cxx::Logger::getLogger(name)->setLevel(log4cxx::Level::toLevel(level));
        ++applied;
      } else if (kind == "root" && levelOf(element.second, level)) {
        log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::toLevel(level));
        ++applied;
      } else if (kind != "<xmlattr>" && kind != "<xmlcomment>") {
        LOG4CXX_WARN(loggerLevelsLogger(), "Logging configuration '" << file.string() << "': element '" << kind
                                                          << "' ignored, only logger levels are taken");
      }
    }
  }
  return applied;
}

}  // namespace kyrsession
