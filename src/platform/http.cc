/*
 * Holds the parts of the HTTP interface that need no network: header checks, header lookup and
 * status texts. valid_header applies is_token_char to names and its own byte test to values, while
 * Response::header finds names through equals_ascii_nocase. It keeps no state, and the views it
 * returns point into the response or at string literals.
 */
#include "platform/http.h"

#include <algorithm>

namespace platform::http {
namespace {

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61), so one range test covers both cases. Bytes
  // from 0x80 up stay above 'z' and fail.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Only letters are folded: setting the bit on everything would make '^' (0x5e) equal
           // '~' (0x7e), and both may occur in names.
           auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c | 0x20 : c; };
           return lower(static_cast<unsigned char>(x)) == lower(static_cast<unsigned char>(y));
         });
}

}  // namespace

bool valid_header(const Header& header) {
  if (header.name.empty()) return false;
  for (unsigned char c : header.name) {
    if (!is_token_char(c)) return false;
  }
  // Refusing CR and LF keeps a value from starting a header line of its own. The unsigned type
  // lets bytes from 0x80 up pass; as negative chars they would count as below 0x20. An empty value
  // is valid.
  for (unsigned char c : header.value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The view points into `headers`, so it lasts only while the response lives and its headers stay
// unchanged.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (equals_ascii_nocase(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// The table covers 3xx, 4xx and 5xx codes; 200 gives an empty text, just as an unlisted 599 does.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace platform::http
