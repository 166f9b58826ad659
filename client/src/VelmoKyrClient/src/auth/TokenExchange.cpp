/*
 * Trades a ticket cookie for a bearer token over a single HTTPS connection. exchangeToken
 * resolves, connects, shakes hands, writes, reads and closes in turn, running each asynchronous
 * step to its end on a local io_context, so the caller blocks meanwhile. The callbacks leave their
 * result in one shared error code, which is looked at before the next step begins. The answer
 * itself is judged only after the connection has been closed. servicePortText needs no connection
 * and turns a service name or number into a port text.
 */
#include "auth/TokenExchange.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cwctype>
#include <vector>

#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/TextConversion.h"

namespace velmokyr {
namespace client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

const char* const kTokenExchangePath = "/kyr/auth/v1/token/exchange";
const char* const kTicketCookieName = "com.velmo.kyr.ticket";
const char* const kHeaderStatusText = "Failed to get Bearer token from auth-server with status code: ";
const char* const kServiceStatusText = "Failed to get exchange token from auth-server with status code: ";

namespace {

[[noreturn]] void refuse(const std::string& text, int code = 2006) {
  throw DLLException(KYRCommon::utf8StringToWide(text), code);
}

// Only three spellings count, each with its blank: "BeArEr x" and "Bearerx" are both refused.
bool hasBearerPrefix(const std::string& body) {
  if (body.size() < 7) return false;
  const std::string prefix = body.substr(0, 7);
  return prefix == "Bearer " || prefix == "bearer " || prefix == "BEARER ";
}

// Runs the io_context until the one operation started on it has finished.
void runOne(asio::io_context& io) {
  // Once run has returned for lack of work the context stays stopped, and the next run would
  // return at once without doing the new operation; restart clears that state.
  io.restart();
  io.run();
}

}  // namespace

std::string exchangeRequestBody(const std::string& targetPath) {
  boost::json::object target;
  // The object is written out in the order of insertion, so these lines fix the order of the
  // members in the request.
  target["path"] = targetPath;
  target["type"] = "prefix";
  target["level"] = "read_write";
  boost::json::object body;
  body["target_list"] = boost::json::array{target};
  return boost::json::serialize(body);
}

// Other codes of the 2xx class, such as 209 or 299, count as failures.
bool isRegisteredSuccess(unsigned status) { return (status >= 200 && status <= 208) || status == 226; }

std::string exchangeToken(const std::string& dnsName, const std::string& port, const std::string& cookieValue,
                          const std::string& targetPath, const std::string& statusText) {
  asio::io_context io;
  beast::error_code ec;

  asio::ip::tcp::resolver resolver(io);
  asio::ip::tcp::resolver::results_type addresses;
  {
    // The resolver has no deadline of its own, so a timer runs beside it and whichever ends first
    // cancels the other. A cancelled timer calls back with an error and then leaves the resolver
    // alone. runOne returns after both callbacks, so neither outlives the locals it refers to.
    asio::steady_timer limit(io, kExchangeStepTimeout);
    limit.async_wait([&](const beast::error_code& e) {
      if (!e) resolver.cancel();
    });
    resolver.async_resolve(dnsName, port, [&](const beast::error_code& e, asio::ip::tcp::resolver::results_type r) {
      ec = e;
      addresses = std::move(r);
      limit.cancel();
    });
    runOne(io);
    if (ec) throw beast::system_error(ec);
  }

  asio::ssl::context tls(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(tls.native_handle(), TLS1_2_VERSION);
  tls.set_options(asio::ssl::context::no_compression);
  tls.set_default_verify_paths();
  tls.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(io, tls);
  // Names the wanted host in the handshake, so that a server with several certificates can choose
  // the matching one. On failure the reason is in OpenSSL's own error queue.
  if (!SSL_set_tlsext_host_name(stream.native_handle(), dnsName.c_str())) {
    throw beast::system_error(beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
  }
  // Checking the chain alone would accept a trusted certificate issued for another host; this
  // callback compares the name too and must be in place before the handshake.
  stream.set_verify_callback(asio::ssl::host_name_verification(dnsName));

  // A deadline set here stays in force for the operations that follow, so it is renewed before
  // every step; otherwise a slow connect would use up the handshake's time.
  beast::get_lowest_layer(stream).expires_after(kExchangeStepTimeout);
  beast::get_lowest_layer(stream).async_connect(
      addresses, [&](const beast::error_code& e, const asio::ip::tcp::endpoint&) { ec = e; });
  runOne(io);
  if (ec) throw beast::system_error(ec);

  beast::get_lowest_layer(stream).expires_after(kExchangeStepTimeout);
  stream.async_handshake(asio::ssl::stream_base::client, [&](const beast::error_code& e) { ec = e; });
  runOne(io);
  if (ec) throw beast::system_error(ec);

  // Exactly these four headers, in this order.
  http::request<http::string_body> request(http::verb::post, kTokenExchangePath, 11);
  request.set(http::field::host, dnsName);
  request.set(http::field::cookie, std::string(kTicketCookieName) + "=" + cookieValue);
  request.set(http::field::content_type, "application/json");
  request.body() = exchangeRequestBody(targetPath);
  // Derives Content-Length from the body, so it has to come after the body is set.
  request.prepare_payload();
  beast::get_lowest_layer(stream).expires_after(kExchangeStepTimeout);
  http::async_write(stream, request, [&](const beast::error_code& e, size_t) { ec = e; });
  runOne(io);
  if (ec) throw beast::system_error(ec);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // An answer that exceeds either limit ends the read with an error.
  parser.header_limit(static_cast<std::uint32_t>(kMaxExchangeAnswerBytes));
  parser.body_limit(kMaxExchangeAnswerBytes);
  beast::get_lowest_layer(stream).expires_after(kExchangeStepTimeout);
  http::async_read(stream, buffer, parser, [&](const beast::error_code& e, size_t) { ec = e; });
  runOne(io);
  if (ec) throw beast::system_error(ec);
  const unsigned status = parser.get().result_int();
  std::string body = parser.get().body();

  beast::get_lowest_layer(stream).expires_after(kExchangeStepTimeout);
  stream.async_shutdown([&](const beast::error_code& e) { ec = e; });
  runOne(io);
  // A peer that closed first, with or without the TLS closing handshake, has closed all the same.
  if (ec && ec != asio::error::eof && ec != asio::error::not_connected && ec != asio::ssl::error::stream_truncated) {
    // A timeout while closing ends up here, and an answer already read is then dropped.
    refuse("Failed to shutdown connection to auth-server: " + ec.message());
  }

  // The status goes first: a 401 with an empty body is reported by its status, a 204 with an empty
  // body as a missing token.
  if (!isRegisteredSuccess(status)) refuse(statusText + std::to_string(status));
  if (body.empty()) refuse("No exchange token in auth-server response");
  if (!hasBearerPrefix(body)) refuse("Exchange token in auth-server response is not a Bearer token");
  return body;
}

std::string servicePortText(const std::wstring& service) {
  std::wstring lower = service;
  for (wchar_t& c : lower) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  if (lower == L"webui") return "12002";
  if (lower == L"plexa") return "12003";
  // The port is the number read, written anew: text after it would otherwise choose the token's scope.
  const wchar_t* begin = lower.c_str();
  wchar_t* end = nullptr;
  // wcstol sets errno only on failure, so an old ERANGE would make a valid number look out of
  // range.
  errno = 0;
  const long number = std::wcstol(begin, &end, 10);
  // The pointers are equal when no digit was read, as for "" or "abc"; for "12002x" the end stops
  // at the "x".
  if (end == begin || *end != L'\0' || errno == ERANGE || number > INT_MAX || number < INT_MIN) {
    refuse("Invalid service", 2000);
  }
  if (number < 12000 || number > 12010) refuse("Service port has to be between 12000 and 12010", 2000);
  // Blanks and sign are gone from the result: " +12005" becomes "12005".
  return std::to_string(number);
}

}  // namespace client
}  // namespace velmokyr
