#pragma once

#include <string>
#include <vector>

namespace KYRLauncher {

// The option words of the launcher's command line.
extern const wchar_t* const kOptEndpoint;        // "--endpoint"
extern const wchar_t* const kOptTicket;          // "--ticket"
extern const wchar_t* const kOptLogConfig;       // "--logcfg"
extern const wchar_t* const kOptEnvironment;     // "--environment"
extern const wchar_t* const kOptUsername;        // "--username"
extern const wchar_t* const kOptPassword;        // "--password"
extern const wchar_t* const kOptModelName;       // "--modelname"
extern const wchar_t* const kOptModelVersion;    // "--modelversion"
extern const wchar_t* const kOptLogonAD;         // "--logonAD"
extern const wchar_t* const kOptWebLinkVersion;  // "--weblinkversion"
// The password and the ticket read from a file, or from standard input for "-", so that they need not
// stand on the command line, which every local user can read.
extern const wchar_t* const kOptPasswordFile;  // "--password-file"
extern const wchar_t* const kOptTicketFile;    // "--ticket-file"
// Lets a password or domain sign-in go over an endpoint without encryption (ws://, tcp://).
extern const wchar_t* const kOptAllowPlainLogon;  // "--allowPlainLogon"

// The options as looked up by their exact word: `value` is the first value, empty when the option is
// missing or has none; `has` tells whether it occurred at all.
class OptionSource {
public:
  virtual ~OptionSource() = default;
  virtual bool has(const std::wstring& word) const = 0;
  virtual std::wstring value(const std::wstring& word) const = 0;
};

// The value of an option as start-up reads it: unchanged when it holds no "%" (a "+" stays a "+"); otherwise
// percent-decoded as a whole (see percentDecode).
std::wstring optionValue(const OptionSource& options, const std::wstring& word);

// Decodes the value's UTF-8 bytes from the left: "+" becomes a blank; "%" with at least two more bytes
// becomes the byte of those two hexadecimal digits (any other byte counts as digit 0); a "%" with fewer
// than two bytes after it and every other byte stay. A decoded zero byte ends the value; decoded bytes
// that are no UTF-8 give an empty value.
std::wstring percentDecode(const std::wstring& value);

}  // namespace KYRLauncher
