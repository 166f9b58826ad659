#pragma once

#include <log4cxx/logger.h>

#include "DORVI/Exception.h"

// Defines the members that DORVI_DECLARE_EXCEPTION declares. Only the constructors called for the class
// itself log; the silent ones build the part of a derived exception.
#define DORVI_DEFINE_EXCEPTION(Class, Base, loggerName)                                                  \
  namespace {                                                                                           \
  const log4cxx::LoggerPtr Class##Logger = log4cxx::Logger::getLogger(loggerName);                      \
  }                                                                                                     \
  Class::Class(const char* text, bool log) : Base(Silent{}, text) {                                     \
    if (log) logOnce(loggerName);                                                                       \
  }                                                                                                     \
  Class::Class(const wchar_t* text, bool log) : Base(Silent{}, text) {                                  \
    if (log) logOnce(loggerName);                                                                       \
  }                                                                                                     \
  Class::Class(Silent, const char* text) : Base(Silent{}, text) {}                                      \
  Class::Class(Silent, const wchar_t* text) : Base(Silent{}, text) {}                                   \
  Class::Class(const Class& other) = default;                                                           \
  Class& Class::operator=(const Class& other) = default;                                                \
  Class::~Class() = default;
