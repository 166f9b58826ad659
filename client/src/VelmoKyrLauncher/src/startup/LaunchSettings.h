#pragma once

#include <string>

#include "ticket/Ticket.h"

namespace KYRLauncher {

enum class LogonMode { Domain, Password };

// What start-up decides for the launch. Filled on the main thread before the worker starts, then read by
// the worker (and the ticket replaced by its sign-in).
struct LaunchSettings {
  std::wstring endpoint;
  std::wstring environment;
  std::wstring username;
  std::wstring password;  // held in memory only, never logged
  std::wstring modelName;
  std::wstring modelVersion;
  std::string logFilePath;  // the rolling log file; empty when logging came from a configuration file
  LogonMode logonMode = LogonMode::Password;
  bool startAtOnce = false;
  bool ticketKept = false;
  bool allowPlainLogon = false;
  Ticket ticket;
};

}  // namespace KYRLauncher
