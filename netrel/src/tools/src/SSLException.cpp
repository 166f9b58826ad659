/*
 * Turns OpenSSL's failures into text, either as an exception's message or as a plain string for a
 * caller that reports the failure itself. Both paths meet in error_queue_text, which takes errors
 * off the calling thread's queue one by one and lets appendLine format each. Since reading empties
 * the queue, the same failure can be described only once. ssl_error_text reads the queue just for
 * the two results that may have entries there, and names the others.
 */
#include "SSLException.h"

#include <log4cxx/logger.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>

#include "common/SystemError.h"

namespace tools {
namespace {

// Either lookup may return null for a code OpenSSL has no text for; that field is then left empty
// and the number still identifies the error.
void appendLine(std::string& text, const char* name, unsigned long code) {
  const char* lib = ERR_lib_error_string(code);
  const char* reason = ERR_reason_error_string(code);
  text += name;
  text += ":";
  text += std::to_string(static_cast<long>(code));
  text += ":";
  text += lib ? lib : "";
  text += "::";
  text += reason ? reason : "";
  text += "\n";
}

}  // namespace

// The base is built first, so the queue is emptied even when log is false.
SSLException::SSLException(long code, const char* name, bool log)
    : net::RuntimeException(error_queue_text(code, name).c_str(), NoLog{}) {
  if (log) {
    static log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("netrel.tools.SSLException");
    LOG4CXX_WARN(logger, what());
  }
}

std::string SSLException::error_queue_text(long code, const char* name) {
  std::string text;
  // A nonzero code is one the caller has already taken off the queue, so it is printed first and
  // the rest follow in queue order.
  unsigned long first = code != 0 ? static_cast<unsigned long>(code) : ERR_get_error();
  if (first == 0) return text;
  appendLine(text, name, first);
  while (unsigned long next = ERR_get_error()) appendLine(text, name, next);
  return text;
}

const char* SSLException::ssl_error_name(int sslError) {
  switch (sslError) {
    case SSL_ERROR_NONE: return "SSL_ERROR_NONE";
    case SSL_ERROR_SSL: return "SSL_ERROR_SSL";
    case SSL_ERROR_WANT_READ: return "SSL_ERROR_WANT_READ";
    case SSL_ERROR_WANT_WRITE: return "SSL_ERROR_WANT_WRITE";
    case SSL_ERROR_WANT_X509_LOOKUP: return "SSL_ERROR_WANT_X509_LOOKUP";
    case SSL_ERROR_SYSCALL: return "SSL_ERROR_SYSCALL";
    case SSL_ERROR_ZERO_RETURN: return "SSL_ERROR_ZERO_RETURN";
    case SSL_ERROR_WANT_CONNECT: return "SSL_ERROR_WANT_CONNECT";
    case SSL_ERROR_WANT_ACCEPT: return "SSL_ERROR_WANT_ACCEPT";
    default: return "<unknown>";
  }
}

std::string SSLException::ssl_error_text(int sslError, const char* operation, int* socketError) {
  // Read before anything here can touch errno.
  const int lastSocketError = errno;
  std::string text = std::string(operation) + ":";
  switch (sslError) {
    case SSL_ERROR_SSL:
      text += error_queue_text(0, "SSL_ERROR_SSL");
      break;
    case SSL_ERROR_SYSCALL:
      // This call removes the error, so it must be handed on as the code or its line would be
      // lost: with A and B queued, A is passed in and B is read after it.
      if (unsigned long code = ERR_get_error()) {
        text += error_queue_text(static_cast<long>(code), "SSL_ERROR_SYSCALL");
      } else {
        text += "SSL_ERROR_SYSCALL failed with error code '" + std::to_string(static_cast<unsigned>(lastSocketError)) +
                "' : " + Common::errnoText(lastSocketError);
        // EAGAIN and EWOULDBLOCK are one number here, so the socket error passes unchanged.
        if (socketError) *socketError = lastSocketError;
      }
      break;
    case SSL_ERROR_NONE:
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
    case SSL_ERROR_WANT_X509_LOOKUP:
    case SSL_ERROR_ZERO_RETURN:
    case SSL_ERROR_WANT_CONNECT:
    case SSL_ERROR_WANT_ACCEPT:
      text += ssl_error_name(sslError);
      break;
    default:
      // The number is kept here, which ssl_error_name would drop: operation "read" with result 42
      // gives "read:<unknown:ret=42>".
      text += "<unknown:ret=" + std::to_string(sslError) + ">";
      break;
  }
  return text;
}

}  // namespace tools
