// URLs as the WHATWG URL Standard parses and serializes them, so that what the application decides
// about a URL (its origin, its host, its scheme) agrees with what the web view decides about the
// same text. `parse` never throws and never fails by crashing: any text that is not a URL gives a
// `ParseError` with a short message ("relative URL without a base", "invalid port number", ...).
//
// Everything here is a pure function of its inputs and safe to call from any thread. A `Url` is a
// plain value; copy it freely.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::url {

struct ParseError {
  std::string message;
};

enum class HostKind {
  kDomain,  // an ASCII domain, already through domain to ASCII ("example.com", "xn--nxasmq6b")
  kIpv4,
  kIpv6,
  kOpaque,  // the host of a non-special URL, percent-encoded but otherwise as written
  kEmpty,   // "" (file URLs without a host, non-special URLs written "scheme://")
};

struct Host {
  HostKind kind = HostKind::kEmpty;
  // The host serialization: domains and opaque hosts as they stand, IPv4 in dotted decimal, IPv6
  // compressed and in brackets ("[::1]").
  std::string text;
  std::uint32_t ipv4 = 0;                  // when kind is kIpv4
  std::array<std::uint16_t, 8> ipv6 = {};  // when kind is kIpv6

  bool operator==(const Host& other) const { return kind == other.kind && text == other.text; }
};

// An origin: a tuple (scheme, host, port) or an opaque origin. Two opaque origins are never the
// same origin, but both serialize as "null".
struct Origin {
  bool opaque = true;
  std::string scheme;
  Host host;
  std::optional<std::uint16_t> port;

  // The ASCII serialization: "scheme://host" then ":port" when there is a port; "null" when opaque.
  std::string serialize() const;
};

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  std::optional<Host> host;
  std::optional<std::uint16_t> port;  // never the scheme's default port
  // The path: a list of percent-encoded segments, or, for URLs such as "mailto:a@b" whose path
  // does not start with "/" after the scheme, one opaque text.
  std::vector<std::string> path;
  std::optional<std::string> opaque_path;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool is_special() const;
  bool has_opaque_path() const { return opaque_path.has_value(); }
  bool has_credentials() const { return !username.empty() || !password.empty(); }

  // The serializations the web exposes for a URL's parts.
  std::string href() const;
  std::string protocol() const;   // "https:"
  std::string host_text() const;  // host and ":port" when there is a port; "" without a host
  std::string hostname() const;   // the host serialization; "" without a host
  std::string port_text() const;  // decimal, "" without a port
  std::string pathname() const;   // the path serialization
  std::string search() const;     // "?query", "" when the query is absent or empty
  std::string hash() const;       // "#fragment", "" when the fragment is absent or empty

  Origin origin() const;

  // Replaces the path as the pathname setter does: `new_path` is parsed as a path of this URL
  // (percent-encoding what needs it, resolving "." and ".."). Does nothing for a URL with an
  // opaque path.
  void set_pathname(std::string_view new_path);

  bool operator==(const Url& other) const { return href() == other.href(); }
};

// The basic URL parser without state override. With `base`, relative references resolve against
// it.
std::expected<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);
// Parses `base` first; a base that does not parse fails the whole parse.
std::expected<Url, ParseError> parse(std::string_view input, std::string_view base);

// True for "ftp", "file", "http", "https", "ws" and "wss".
bool is_special_scheme(std::string_view scheme);
// 21 for "ftp", 80 for "http" and "ws", 443 for "https" and "wss"; none for every other scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The host parser. `is_opaque` is true for hosts of non-special URLs.
std::expected<Host, ParseError> parse_host(std::string_view input, bool is_opaque);

// Domain to ASCII (UTS #46 with the URL Standard's flags, then the forbidden domain code point
// check). `be_strict` turns on the DNS length checks and the STD3 rules.
std::expected<std::string, ParseError> domain_to_ascii(std::string_view domain, bool be_strict = false);

// The URL Standard's percent-decoding of bytes ("%41" -> "A"; a "%" not followed by two hex
// digits stays as it is).
std::string percent_decode(std::string_view input);

}  // namespace platform::url
