// The basic URL parser's state machine and the URL serializers.
//
// The parser walks UTF-8 bytes rather than code points. That gives the same result: the input is
// made well-formed first, every decision compares with ASCII characters only, and every non-ASCII
// byte is percent-encoded in each encode set exactly as its code point would be.
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/url.h"
#include "platform/url_internal.h"

namespace platform::url {
namespace detail {

// The path set extends the query set, and the last line extends the path set; the early returns
// stop at the level asked for. The fragment set stands apart: it holds ` but not #, while the
// query set holds # but not `. Bytes above 0x7E are in every set, which covers each byte of a
// non-ASCII character.
bool in_encode_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  if (set == EncodeSet::kC0Control) return false;
  const bool fragment = c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  if (set == EncodeSet::kFragment) return fragment;
  const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == EncodeSet::kQuery) return query;
  if (set == EncodeSet::kSpecialQuery) return query || c == '\'';
  const bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
  if (set == EncodeSet::kPath) return path;
  return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= ']') || c == '|';
}

// '%' is in none of the sets, so an escape already present passes through: in a path, both "a b"
// and "a%20b" come out as "a%20b".
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_encode_set(c, set)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else {
    out += static_cast<char>(c);
  }
}

std::string percent_encode(std::string_view input, EncodeSet set) {
  std::string out;
  out.reserve(input.size());
  for (char c : input) append_encoded(out, static_cast<unsigned char>(c), set);
  return out;
}

// Replaces ill-formed sequences with U+FFFD by a round trip through UTF-16. Plain ASCII returns
// early without calling ICU.
std::string to_well_formed_utf8(std::string_view input) {
  if (std::all_of(input.begin(), input.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(input);
  }
  // ICU counts in int32_t, and the way back reserves three bytes per UTF-16 unit, so the length is
  // bounded to keep both sizes in range. Longer non-ASCII input yields an empty string.
  if (input.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::string();
  // UTF-8 text never has more UTF-16 units than bytes; the extra unit leaves room for the
  // terminator.
  std::u16string utf16(input.size() + 1, u'\0');
  int32_t utf16_length = 0;
  int32_t substitutions = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &utf16_length, input.data(),
                       static_cast<int32_t>(input.size()), 0xFFFD, &substitutions, &status);
  // Without substitutions the input was well formed already, so the second conversion is skipped.
  if (U_FAILURE(status) || substitutions == 0) return std::string(input);
  // One UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair needs four for its two
  // units.
  std::string out(static_cast<std::size_t>(utf16_length) * 3 + 1, '\0');
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, utf16.data(), utf16_length, &status);
  if (U_FAILURE(status)) return std::string();
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

}  // namespace detail

namespace {

using detail::ascii_lower;
using detail::EncodeSet;
using detail::is_ascii_alpha;
using detail::is_ascii_digit;
using detail::is_ascii_hex_digit;

// Lies outside the 0 to 255 that at() returns for real bytes, so a NUL in the input is not taken
// for the end.
constexpr int kEof = -1;

enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// Segments are compared while still encoded, so the escaped dot has to be recognised here as well.
bool is_single_dot(std::string_view s) { return s == "." || equals_ascii_ignoring_case(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ascii_ignoring_case(s, ".%2e") || equals_ascii_ignoring_case(s, "%2e.") ||
         equals_ascii_ignoring_case(s, "%2e%2e");
}

// Also accepts "C|", which kPath rewrites to "C:" when it is the first segment of a file URL.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

// The letter must be followed by the end or a delimiter: "C|" and "C:/x" pass, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

// Removes the leading and trailing C0 controls and spaces and every tab and newline.
std::string clean_input(std::string_view input) {
  std::size_t begin = 0;
  std::size_t end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    const char c = input[i];
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// Writes straight into url_, which may be partly filled when run fails. Nothing resets the fields,
// so one object serves one run, and the input and base must outlive it. After each step run moves
// the pointer on by one; a state that wants the next state to see the same character therefore
// steps back first, and one that has already looked at the next character steps forward to skip
// it.
class Parser {
 public:
  // `state_override` is the state to start in when a setter reparses one part of an existing URL.
  Parser(std::string_view input, const Url* base, Url& url, std::optional<State> state_override)
      : input_(input), base_(base), url_(url), override_(state_override.has_value()) {
    state_ = state_override.value_or(State::kSchemeStart);
  }

  std::expected<void, ParseError> run() {
    // A step may move the pointer back, so the end is the pointer standing on the end of the
    // input after a step, not the step that saw it first.
    for (;; ++pointer_) {
      std::expected<bool, ParseError> step = this->step(at(pointer_));
      if (!step) return std::unexpected(step.error());
      if (!*step) return {};
      // An empty input still takes more than one step: kSchemeStart moves back to -1, run returns
      // to 0, and kNoScheme then sees kEof and uses the base or fails.
      if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) return {};
    }
  }

 private:
  int at(std::ptrdiff_t i) const {
    if (i < 0 || static_cast<std::size_t>(i) >= input_.size()) return kEof;
    // Without the unsigned cast, a byte 0xFF could become -1 and look like kEof.
    return static_cast<unsigned char>(input_[static_cast<std::size_t>(i)]);
  }
  // The text after the current character.
  std::string_view remaining() const {
    const std::size_t next = static_cast<std::size_t>(pointer_ + 1);
    return next >= input_.size() ? std::string_view() : input_.substr(next);
  }
  // Includes the current character, unlike remaining(), because the drive letter test needs the
  // letter itself.
  std::string_view from_pointer() const {
    const std::size_t here = static_cast<std::size_t>(pointer_);
    return here >= input_.size() ? std::string_view() : input_.substr(here);
  }
  bool special() const { return is_special_scheme(url_.scheme); }
  static std::unexpected<ParseError> fail(const char* message) { return std::unexpected(ParseError{message}); }

  // One step of the state machine on `c`. False ends the parse early (a setter is done).
  std::expected<bool, ParseError> step(int c) {
    switch (state_) {
      case State::kSchemeStart:
        if (is_ascii_alpha(c)) {
          buffer_ += ascii_lower(static_cast<char>(c));
          state_ = State::kScheme;
        } else if (!override_) {
          state_ = State::kNoScheme;
          --pointer_;
        } else {
          return fail("invalid scheme");
        }
        return true;

      case State::kScheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_ += ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          // Set before the branches below, since special() reads url_.scheme.
          url_.scheme = std::move(buffer_);
          buffer_.clear();
          if (url_.scheme == "file") {
            state_ = State::kFile;
          } else if (special() && base_ != nullptr && base_->scheme == url_.scheme) {
            state_ = State::kSpecialRelativeOrAuthority;
          } else if (special()) {
            state_ = State::kSpecialAuthoritySlashes;
          } else if (remaining().starts_with('/')) {
            state_ = State::kPathOrAuthority;
            // Skips the slash just seen, so kPathOrAuthority decides on the character after it.
            ++pointer_;
          } else {
            // Without a slash the rest is one string with no segments, as in "mailto:a@b".
            // kOpaquePath dereferences this optional, so it must be set first.
            url_.opaque_path = std::string();
            state_ = State::kOpaquePath;
          }
        } else if (!override_) {
          buffer_.clear();
          state_ = State::kNoScheme;
          // The text was no scheme after all, as in "foo/bar". From -1 run goes back to the first
          // character, and the cleared buffer keeps the letters from being taken twice.
          pointer_ = -1;
        } else {
          return fail("invalid scheme");
        }
        return true;

      case State::kNoScheme:
        if (base_ == nullptr) return fail("relative URL without a base");
        // An opaque path has no segments to resolve against, so such a base accepts only a new
        // fragment.
        if (base_->has_opaque_path() && c != '#') return fail("relative URL with a base that has an opaque path");
        if (base_->has_opaque_path()) {
          url_.scheme = base_->scheme;
          url_.opaque_path = base_->opaque_path;
          url_.query = base_->query;
          url_.fragment = std::string();
          state_ = State::kFragment;
        } else if (base_->scheme != "file") {
          state_ = State::kRelative;
          --pointer_;
        } else {
          state_ = State::kFile;
          --pointer_;
        }
        return true;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && remaining().starts_with('/')) {
          state_ = State::kSpecialAuthorityIgnoreSlashes;
          ++pointer_;
        } else {
          state_ = State::kRelative;
          --pointer_;
        }
        return true;

      case State::kPathOrAuthority:
        if (c == '/') {
          state_ = State::kAuthority;
        } else {
          state_ = State::kPath;
          --pointer_;
        }
        return true;

      case State::kRelative:
        // base_ is not null here, because the states that lead here have tested it. The scheme
        // comes first, since special() depends on it.
        url_.scheme = base_->scheme;
        if (c == '/' || (special() && c == '\\')) {
          state_ = State::kRelativeSlash;
        } else {
          url_.username = base_->username;
          url_.password = base_->password;
          url_.host = base_->host;
          url_.port = base_->port;
          url_.path = base_->path;
          url_.query = base_->query;
          if (c == '?') {
            url_.query = std::string();
            state_ = State::kQuery;
          } else if (c == '#') {
            url_.fragment = std::string();
            state_ = State::kFragment;
          } else if (c != kEof) {
            url_.query.reset();
            shorten_path(url_);
            state_ = State::kPath;
            --pointer_;
          }
        }
        return true;

      case State::kRelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state_ = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state_ = State::kAuthority;
        } else {
          // After a single slash only the authority comes from the base; the path starts empty and
          // the base's query is dropped.
          url_.username = base_->username;
          url_.password = base_->password;
          url_.host = base_->host;
          url_.port = base_->port;
          state_ = State::kPath;
          --pointer_;
        }
        return true;

      case State::kSpecialAuthoritySlashes:
        state_ = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining().starts_with('/')) {
          ++pointer_;
        } else {
          --pointer_;
        }
        return true;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::kAuthority;
          --pointer_;
        }
        return true;

      case State::kAuthority:
        if (c == '@') {
          // An earlier '@' turns out to belong to the credentials and goes back in encoded form:
          // "a@b@h" gives the username "a%40b" and the host "h".
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (char b : buffer_) {
            // Only the first colon separates name and password; later ones are encoded, so
            // "u:p:q@h" has the password "p%3Aq". The flag outlives this loop because a further
            // '@' continues the same credentials.
            if (b == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            detail::append_encoded(password_token_seen_ ? url_.password : url_.username, static_cast<unsigned char>(b),
                                   EncodeSet::kUserinfo);
          }
          buffer_.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen_ && buffer_.empty()) return fail("empty host");
          pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::kHost;
        } else {
          buffer_ += static_cast<char>(c);
        }
        return true;

      case State::kHost:
        // Colons inside brackets belong to an IPv6 address: in "[::1]:80" only the one after ']'
        // ends the host.
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return fail("empty host");
          std::expected<Host, ParseError> host = parse_host(buffer_, !special());
          if (!host) return std::unexpected(host.error());
          url_.host = std::move(*host);
          buffer_.clear();
          state_ = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --pointer_;
          // Only a special scheme is turned away here for an empty host; for others parse_host
          // decides.
          if (special() && buffer_.empty()) return fail("empty host");
          std::expected<Host, ParseError> host = parse_host(buffer_, !special());
          if (!host) return std::unexpected(host.error());
          url_.host = std::move(*host);
          buffer_.clear();
          state_ = State::kPathStart;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_ += static_cast<char>(c);
        }
        return true;

      case State::kPort:
        if (is_ascii_digit(c)) {
          // Leading zeros are allowed, so only the value is bounded, not the length.
          port_value_ = std::min<std::uint32_t>(port_value_ * 10 + static_cast<std::uint32_t>(c - '0'), 65536);
          port_digits_ = true;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (port_digits_) {
            // The cap turns a number that is too large into 65536 and holds it there however many
            // digits follow, so nothing wraps and this one test catches it. "00080" is simply 80.
            if (port_value_ > 65535) return fail("invalid port number");
            const auto port = static_cast<std::uint16_t>(port_value_);
            if (default_port(url_.scheme) == port) {
              url_.port.reset();
            } else {
              url_.port = port;
            }
          }
          state_ = State::kPathStart;
          --pointer_;
        } else {
          return fail("invalid port number");
        }
        return true;

      case State::kFile:
        url_.scheme = "file";
        url_.host = Host{};
        if (c == '/' || c == '\\') {
          state_ = State::kFileSlash;
        } else if (base_ != nullptr && base_->scheme == "file") {
          url_.host = base_->host;
          url_.path = base_->path;
          url_.query = base_->query;
          if (c == '?') {
            url_.query = std::string();
            state_ = State::kQuery;
          } else if (c == '#') {
            url_.fragment = std::string();
            state_ = State::kFragment;
          } else if (c != kEof) {
            url_.query.reset();
            if (!starts_with_windows_drive_letter(from_pointer())) {
              shorten_path(url_);
            } else {
              url_.path.clear();
            }
            state_ = State::kPath;
            --pointer_;
          }
        } else {
          state_ = State::kPath;
          --pointer_;
        }
        return true;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::kFileHost;
        } else {
          if (base_ != nullptr && base_->scheme == "file") {
            url_.host = base_->host;
            if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path.empty() &&
                is_normalized_windows_drive_letter(base_->path[0])) {
              url_.path.push_back(base_->path[0]);
            }
          }
          state_ = State::kPath;
          --pointer_;
        }
        return true;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer_;
          if (is_windows_drive_letter(buffer_)) {
            // The "host" is really the first path segment, "C:"; the path state takes the buffer.
            state_ = State::kPath;
          } else if (buffer_.empty()) {
            url_.host = Host{};
            state_ = State::kPathStart;
          } else {
            std::expected<Host, ParseError> host = parse_host(buffer_, !special());
            if (!host) return std::unexpected(host.error());
            if (host->kind == HostKind::kDomain && host->text == "localhost") host = Host{};
            url_.host = std::move(*host);
            buffer_.clear();
            state_ = State::kPathStart;
          }
        } else {
          buffer_ += static_cast<char>(c);
        }
        return true;

      case State::kPathStart:
        if (special()) {
          state_ = State::kPath;
          if (c != '/' && c != '\\') --pointer_;
        } else if (!override_ && c == '?') {
          url_.query = std::string();
          state_ = State::kQuery;
        } else if (!override_ && c == '#') {
          url_.fragment = std::string();
          state_ = State::kFragment;
        } else if (c != kEof) {
          state_ = State::kPath;
          if (c != '/') --pointer_;
        } else if (override_ && !url_.host) {
          // Only a setter gets here: an empty path on a URL without a host becomes one empty
          // segment, which pathname() shows as "/".
          url_.path.emplace_back();
        }
        return true;

      case State::kPath:
        // Under a setter '?' and '#' do not end the path but are encoded into it:
        // set_pathname("a?b") gives "/a%3Fb".
        if (c == kEof || c == '/' || (special() && c == '\\') || (!override_ && (c == '?' || c == '#'))) {
          const bool slash = c == '/' || (special() && c == '\\');
          if (is_double_dot(buffer_)) {
            shorten_path(url_);
            // A dot segment at the very end leaves an empty segment to keep the trailing slash:
            // "/a/b/.." becomes "/a/", while "/a/b/../c" becomes "/a/c".
            if (!slash) url_.path.emplace_back();
          } else if (is_single_dot(buffer_) && !slash) {
            url_.path.emplace_back();
          } else if (!is_single_dot(buffer_)) {
            if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
            url_.path.push_back(std::move(buffer_));
          }
          buffer_.clear();
          if (c == '?') {
            url_.query = std::string();
            state_ = State::kQuery;
          } else if (c == '#') {
            url_.fragment = std::string();
            state_ = State::kFragment;
          }
        } else {
          detail::append_encoded(buffer_, static_cast<unsigned char>(c), EncodeSet::kPath);
        }
        return true;

      case State::kOpaquePath:
        if (c == '?') {
          url_.query = std::string();
          state_ = State::kQuery;
        } else if (c == '#') {
          url_.fragment = std::string();
          state_ = State::kFragment;
        } else if (c == ' ') {
          // A space just before the query or fragment is encoded so that it survives the
          // trimming of a later reparse of the serialization.
          const std::string_view rest = remaining();
          *url_.opaque_path += (rest.starts_with('?') || rest.starts_with('#')) ? "%20" : " ";
        } else if (c != kEof) {
          detail::append_encoded(*url_.opaque_path, static_cast<unsigned char>(c), EncodeSet::kC0Control);
        }
        return true;

      case State::kQuery:
        if ((!override_ && c == '#') || c == kEof) {
          // A special scheme also encodes the apostrophe: "?a='" becomes "?a=%27" for https and
          // stays unchanged for other schemes.
          const EncodeSet set = special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery;
          std::string& query = *url_.query;
          for (char b : buffer_) detail::append_encoded(query, static_cast<unsigned char>(b), set);
          buffer_.clear();
          if (c == '#') {
            url_.fragment = std::string();
            state_ = State::kFragment;
          }
        } else {
          buffer_ += static_cast<char>(c);
        }
        return true;

      case State::kFragment:
        // '#' is not in this set, so "#a#b" keeps its second '#' as it is.
        if (c != kEof) detail::append_encoded(*url_.fragment, static_cast<unsigned char>(c), EncodeSet::kFragment);
        return true;
    }
    return true;
  }

  std::string_view input_;
  const Url* base_;
  Url& url_;
  // Set when a setter reparses one part: delimiters of later parts then lose their meaning, and a
  // bad scheme fails instead of falling back to the base.
  bool override_;
  State state_;
  // Signed, since stepping back from the first character leaves it at -1 until run moves it on.
  std::ptrdiff_t pointer_ = 0;
  // Text collected by the current state. A state empties it before moving on, except kFileHost,
  // which leaves a drive letter for kPath.
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  std::uint32_t port_value_ = 0;
  bool port_digits_ = false;
};

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// For a scheme without a default the empty result equals no port, so kPort keeps whatever number
// was given.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // A '%' without two hex digits after it stays as it is, as in "%4" or "%zz". Decoded bytes are
    // not scanned again, so "%2541" gives "%41", and the result need not be valid UTF-8.
    if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex_digit(input[i + 1]) &&
        is_ascii_hex_digit(input[i + 2])) {
      const auto hex = [](char c) { return is_ascii_digit(c) ? c - '0' : ascii_lower(c) - 'a' + 10; };
      out += static_cast<char>(hex(input[i + 1]) * 16 + hex(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

std::expected<Url, ParseError> parse(std::string_view input, const Url* base) {
  // The parser only views this string, so it has to live until run has returned.
  const std::string cleaned = detail::to_well_formed_utf8(clean_input(input));
  Url url;
  Parser parser(cleaned, base, url, std::nullopt);
  std::expected<void, ParseError> result = parser.run();
  if (!result) return std::unexpected(result.error());
  return url;
}

std::expected<Url, ParseError> parse(std::string_view input, std::string_view base) {
  std::expected<Url, ParseError> base_url = parse(base, nullptr);
  // A base that does not parse fails the call even when the input is absolute.
  if (!base_url) return base_url;
  return parse(input, &*base_url);
}

bool Url::is_special() const { return is_special_scheme(scheme); }

std::string Url::protocol() const { return scheme + ":"; }

std::string Url::hostname() const { return host ? host->text : std::string(); }

std::string Url::port_text() const { return port ? std::to_string(*port) : std::string(); }

std::string Url::host_text() const {
  if (!host) return std::string();
  if (!port) return host->text;
  return host->text + ":" + std::to_string(*port);
}

std::string Url::pathname() const {
  if (opaque_path) return *opaque_path;
  std::string out;
  for (const std::string& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

// A present but empty query gives no text here, while href() still writes its "?"; hash() treats
// an empty fragment the same way.
std::string Url::search() const { return (query && !query->empty()) ? "?" + *query : std::string(); }

std::string Url::hash() const { return (fragment && !fragment->empty()) ? "#" + *fragment : std::string(); }

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (has_credentials()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += host_text();
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Without this "web+demo:/.//not-a-host/" would read back with "not-a-host" as its host.
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Origin Url::origin() const {
  if (scheme == "blob") {
    std::expected<Url, ParseError> inner = parse(pathname(), nullptr);
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return Origin{};
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    Origin origin;
    origin.opaque = false;
    origin.scheme = scheme;
    origin.host = host.value_or(Host{});
    origin.port = port;
    return origin;
  }
  // Schemes outside the list, "file" among them, get the same default Origin as a blob without a
  // usable inner URL.
  return Origin{};
}

std::string Origin::serialize() const {
  if (opaque) return "null";
  std::string out = scheme + "://" + host.text;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

void Url::set_pathname(std::string_view new_path) {
  if (opaque_path) return;
  path.clear();
  // Only tabs and newlines go from a setter's input; leading and trailing spaces stay.
  std::string kept;
  for (char c : detail::to_well_formed_utf8(new_path)) {
    if (c != '\t' && c != '\n' && c != '\r') kept += c;
  }
  // Parses into this object, whose scheme and host stay in place and steer the path states. Those
  // states do not read a base, so none is passed.
  Parser parser(kept, nullptr, *this, State::kPathStart);
  (void)parser.run();  // the path start state cannot fail
}

}  // namespace platform::url
