/*
 * Turns command-line options into launch settings and decides whether the logon starts without
 * further input. The order is readOptions(), takeOverTicket(), then applyStartAtOnceRule(): the
 * ticket overrides what the options said, and the last rule judges the merged result. Refused
 * secret files are collected as texts in StartupValues instead of being thrown. Log lines are
 * built separately from being written, with secrets masked while they are built.
 */
#include "startup/Startup.h"

#include <log4cxx/logger.h>

#include <string.h>

#include <cwchar>

#include "KYRCommon/TextConversion.h"
#include "args/SecretArguments.h"
#include "startup/SecretFile.h"

namespace KYRLauncher {

namespace {

// A password is a line of text; a ticket's Base64 text holds a record of at most 4096 bytes.
constexpr size_t kMaxPasswordBytes = 4096;
constexpr size_t kMaxTicketBytes = 65536;

constexpr const char* kNotShown = "<not shown>";

log4cxx::LoggerPtr startupLogger() {
  static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("VelmoKyrLauncherApp");
  return instance;
}

std::string utf8(const std::wstring& text) { return KYRCommon::wideStringToUtf8ForLog(text); }

// The secret of a file option, when one is given; false when it was refused (and why is noted).
bool secretFromFile(const OptionSource& options, const wchar_t* fileOption, size_t maxBytes, int input,
                    std::string& secret, StartupValues& values) {
  // Read with value() rather than optionValue(), so a percent sign or plus in a file name is taken
  // literally.
  const std::wstring path = options.value(fileOption);
  // An option given without a path counts as no secret but adds no refusal; the caller has already
  // cleared the setting.
  if (path.empty()) return false;
  std::string why;
  if (readSecret(utf8(path), input, maxBytes, secret, why)) return true;
  values.refusals.push_back(utf8(fileOption) + ": " + why);
  return false;
}

// An argument as the start-up log shows it: in the locale's encoding, or byte by byte when it is not
// text of that encoding, so that the line still shows what was given.
std::wstring logText(const std::string& argument) {
  try {
    return KYRCommon::localStringToWide(argument);
  } catch (const std::exception&) {
    std::wstring bytes;
    // The step through unsigned char keeps bytes above 0x7F in the range 128 to 255. With a signed
    // char, byte 0xE4 would otherwise become -28 instead of 228.
    for (const char c : argument) bytes += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return bytes;
  }
}

}  // namespace

void readOptions(const OptionSource& options, LaunchSettings& settings, StartupValues& values, int input) {
  settings.endpoint = optionValue(options, kOptEndpoint);
  values.ticketText = utf8(optionValue(options, kOptTicket));
  values.logConfigPath = utf8(optionValue(options, kOptLogConfig));
  settings.environment = optionValue(options, kOptEnvironment);
  settings.username = optionValue(options, kOptUsername);
  settings.password = optionValue(options, kOptPassword);
  settings.modelName = optionValue(options, kOptModelName);
  settings.modelVersion = optionValue(options, kOptModelVersion);
  settings.logonMode = options.has(kOptLogonAD) ? LogonMode::Domain : LogonMode::Password;
  settings.allowPlainLogon = options.has(kOptAllowPlainLogon);

  std::string secret;
  if (options.has(kOptPasswordFile)) {
    // Cleared before the file is read, so a refused file cannot let the password from the command
    // line through. The ticket text below is handled the same way.
    settings.password.clear();
    if (secretFromFile(options, kOptPasswordFile, kMaxPasswordBytes, input, secret, values)) {
      try {
        // The conversion throws on bytes that are not UTF-8. The password then stays empty and the
        // refusal names the option, without quoting the content.
        settings.password = KYRCommon::utf8StringToWide(secret);
      } catch (const std::exception&) {
        values.refusals.push_back(utf8(kOptPasswordFile) + ": the password is no UTF-8 text");
      }
    }
  }
  if (options.has(kOptTicketFile)) {
    values.ticketText.clear();
    if (secretFromFile(options, kOptTicketFile, kMaxTicketBytes, input, secret, values)) values.ticketText = secret;
  }
  // explicit_bzero rather than memset, because a compiler may drop a plain write to a buffer that
  // is about to die.
  explicit_bzero(secret.data(), secret.size());
}

void takeOverTicket(LaunchSettings& settings, StartupValues& values, int64_t startTime) {
  // Both failures leave before anything in settings or values is written, apart from the held
  // ticket, which decode() empties itself.
  if (values.ticketText.empty() || !settings.ticket.decode(values.ticketText)) return;
  const int64_t expiry = settings.ticket.expiration();
  values.ticketExpiryText = formatLocalTime(expiry);
  // Whole minutes, rounded toward zero: 960 seconds left give 16 and the ticket is kept, 959 give
  // 15 and it is not. An expired ticket gives zero or less.
  if ((expiry - startTime) / 60 >= kTicketKeptMinutes) {
    settings.ticketKept = true;
    settings.startAtOnce = true;
  }
  settings.environment = settings.ticket.environment();
  settings.username = settings.ticket.username();
  // The ticket's flag wins in both directions, so a ticket without it turns a domain logon asked
  // for by option back into a password logon.
  settings.logonMode = settings.ticket.useAD() ? LogonMode::Domain : LogonMode::Password;
}

// Sets the flag but does not clear it, so the decision for a kept ticket survives. It must run
// after takeOverTicket(), which may change the mode, environment and user name tested here.
void applyStartAtOnceRule(LaunchSettings& settings) {
  if (settings.logonMode == LogonMode::Domain) {
    settings.startAtOnce = true;
  } else if (!settings.environment.empty() && !settings.username.empty() && !settings.password.empty()) {
    settings.startAtOnce = true;
  }
}

std::wstring formatLocalTime(int64_t secondsSince1970) {
  const time_t time = static_cast<time_t>(secondsSince1970);
  struct tm local;
  // localtime_r returns null when the year does not fit into the tm structure, as with an absurd
  // expiry in a ticket.
  if (localtime_r(&time, &local) == nullptr) return std::wstring();
  wchar_t buffer[128];
  // wcsftime returns 0 when the text does not fit, which gives an empty string here; the buffer's
  // content is not used then.
  const size_t length = wcsftime(buffer, 128, L"%c", &local);
  return std::wstring(buffer, length);
}

std::vector<std::string> startupLogLines(const std::vector<std::string>& argv, const LaunchSettings& settings,
                                         const std::wstring& ticketExpiryText) {
  std::vector<std::string> lines;
  lines.push_back("startup cmdline:");
  std::vector<std::wstring> wide;
  for (const std::string& argument : argv) wide.push_back(logText(argument));
  std::vector<const wchar_t*> pointers;
  // The pointers borrow from `wide`, so they are gathered once it is complete. Growing the vector
  // could move its strings and leave earlier pointers dangling.
  for (const std::wstring& argument : wide) pointers.push_back(argument.c_str());
  const std::vector<std::wstring> shown =
      KYRCommon::maskSecretArguments(static_cast<int>(pointers.size()), pointers.data(),
                                     {kOptPassword, kOptTicket}, KYRCommon::utf8StringToWide(kNotShown));
  for (size_t k = 0; k < shown.size(); ++k) lines.push_back("  argv[" + std::to_string(k) + "]='" + utf8(shown[k]) + "'");
  lines.push_back("Launching with:");
  lines.push_back("  environment   = " + utf8(settings.environment));
  lines.push_back("  username      = " + utf8(settings.username));
  // A fixed text, whether or not a password is set, so the log does not even tell whether one was
  // given.
  lines.push_back("  password      = <not shown>");
  lines.push_back("  modelname     = " + utf8(settings.modelName));
  lines.push_back("  modelversion  = " + utf8(settings.modelVersion));
  lines.push_back("  endpoint      = " + utf8(settings.endpoint));
  lines.push_back(std::string("  ADLogon       = ") + (settings.logonMode == LogonMode::Domain ? "True" : "False"));
  lines.push_back("  ticket-expire = " + utf8(ticketExpiryText));
  return lines;
}

void logStartup(const std::vector<std::string>& lines) {
  if (!startupLogger()->isInfoEnabled()) return;
  for (const std::string& line : lines) LOG4CXX_INFO(startupLogger(), line);
}

}  // namespace KYRLauncher
