#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "startup/LaunchOptions.h"
#include "startup/LaunchSettings.h"

namespace KYRLauncher {

// A kept ticket must still be valid this many minutes after start.
constexpr int64_t kTicketKeptMinutes = 16;

// What start-up reads besides the settings.
struct StartupValues {
  std::string ticketText;
  std::string logConfigPath;
  std::wstring startTimeText;
  std::wstring ticketExpiryText;
  // Why a password or ticket file was not used; empty when none was refused.
  std::vector<std::string> refusals;
};

// Reads the options into the settings: endpoint, environment, user name, password, application name and
// version, the ticket text and the log configuration (each through optionValue), the logon mode and the
// plain-logon permission. A password or ticket file (or standard input, `input`) replaces the option of the
// same name; one that is refused leaves it empty and says why in `values.refusals`.
void readOptions(const OptionSource& options, LaunchSettings& settings, StartupValues& values, int input = 0);

// Takes the ticket text over when it decodes: its expiry gives `ticketKept` (and `startAtOnce`) when the
// ticket is still valid kTicketKeptMinutes after `startTime`; whatever the expiry, its user, environment and
// domain flag replace the settings'. A ticket that does not decode changes nothing.
void takeOverTicket(LaunchSettings& settings, StartupValues& values, int64_t startTime);

// A domain sign-in starts at once; a password sign-in only with environment, user name and password all
// given. A kept ticket has already set it.
void applyStartAtOnceRule(LaunchSettings& settings);

// Local time in the locale's "%c" form; empty when it cannot be formatted.
std::wstring formatLocalTime(int64_t secondsSince1970);

// The start-up log lines, in order. The value after "--password" or "--ticket", and the value of
// "--password=..." or "--ticket=...", read "<not shown>".
std::vector<std::string> startupLogLines(const std::vector<std::string>& argv, const LaunchSettings& settings,
                                         const std::wstring& ticketExpiryText);

// Writes them at INFO on "VelmoKyrLauncherApp" when INFO is enabled there.
void logStartup(const std::vector<std::string>& lines);

}  // namespace KYRLauncher
