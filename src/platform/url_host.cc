// Host parsing and serialization: domains through UTS #46, IPv4 in all its number forms, IPv6 with
// compression, and the opaque hosts of non-special URLs.
#include <unicode/uidna.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url.h"
#include "platform/url_internal.h"

namespace platform::url {
namespace {

using detail::ascii_lower;
using detail::is_ascii_digit;
using detail::is_ascii_hex_digit;

// Does not include "%", so an opaque host may carry percent escapes such as "a%20b". The domain
// check below adds "%", because domains are percent-decoded before they reach it.
bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The result has at least one part, so callers can use back() without a test: "" gives one empty
// part, "a..b" gives "a", "" and "b", and "a." ends with an empty part. The parts are views into
// `text`, which must outlive them.
std::vector<std::string_view> split_on_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal. Values beyond 32 bits are
// held at 2^32, which every caller rejects, so no text can overflow.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // An empty part is not a number, which makes "1..2.3" fail as an IPv4 address.
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    radix = 16;
    input.remove_prefix(2);
  } else if (input.size() >= 2 && input[0] == '0') {
    // A lone "0" has size 1 and stays decimal. With the octal radix set here, "010" is 8 and "08"
    // is not a number.
    radix = 8;
    input.remove_prefix(1);
  }
  // Only a bare "0x" or "0X" gets here with nothing left, and it counts as zero.
  if (input.empty()) return 0;
  constexpr std::uint64_t kCap = std::uint64_t{1} << 32;
  std::uint64_t value = 0;
  for (char c : input) {
    int digit;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = is_ascii_digit(c) ? c - '0' : ascii_lower(c) - 'a' + 10;
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    // Before this step `value` is at most 2^32, so multiplying by 16 and adding 15 stays far
    // inside 64 bits. Once it reaches the cap it stays there, but the loop still runs on so that a
    // later bad character is noticed.
    value = std::min(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit), kCap);
  }
  return value;
}

// Decides whether a host must be an IPv4 address by its last part alone, after dropping one
// trailing dot. A true result is binding: for "example.1" parse_host then calls parse_ipv4, and
// its failure rejects the host instead of making it a domain.
bool ends_in_a_number(std::string_view input) {
  std::vector<std::string_view> parts = split_on_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Catches all-digit parts that parse_ipv4_number refuses, such as "09", which has an invalid
  // octal digit. Such a host then fails in parse_ipv4 and does not pass as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); })) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::expected<std::uint32_t, ParseError> parse_ipv4(std::string_view input) {
  std::vector<std::string_view> parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(ParseError{"invalid IPv4 address"});
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    std::optional<std::uint64_t> n = parse_ipv4_number(part);
    if (!n) return std::unexpected(ParseError{"invalid IPv4 address"});
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(ParseError{"invalid IPv4 address"});
  }
  // The last part covers 5 - size bytes: 256 is the limit with four parts, 65536 with three, 2^32
  // with one. The comparison must be >= so that a number held at the 2^32 cap is refused even when
  // it stands alone.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected(ParseError{"invalid IPv4 address"});
  std::uint64_t address = numbers.back();
  // Earlier parts go in from the top byte down. For "1.2.3" the sum is 3 + (1 << 24) + (2 << 16).
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift > 0) out += '.';
  }
  return out;
}

// Takes the text between the brackets. `piece_index` is the next piece to write, and `compress` is
// the index just after the piece that "::" takes up, or -1 while no "::" has been seen. Pieces
// after "::" are first stored directly behind it and moved to the end of the array once their
// number is known.
std::expected<std::array<std::uint16_t, 8>, ParseError> parse_ipv6(std::string_view input) {
  const auto fail = [] { return std::unexpected(ParseError{"invalid IPv6 address"}); };
  std::array<std::uint16_t, 8> address = {};
  int piece_index = 0;
  int compress = -1;
  std::size_t pointer = 0;
  const std::size_t n = input.size();
  // Gives -1 past the end, so the code below can look ahead without a bounds test of its own.
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };

  // A leading colon is valid only as part of "::". Both colons are consumed here, since the main
  // loop expects the first colon of a pair to have been taken as a separator.
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return fail();
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(pointer) != -1) {
    // Text remains although all eight pieces are filled. This also keeps the later writes to
    // `address` in range.
    if (piece_index == 8) return fail();
    // The separator after a piece is consumed further down, so a colon at this point is the second
    // one of "::". It may occur once, because two gaps would leave their lengths undecided.
    if (at(pointer) == ':') {
      if (compress != -1) return fail();
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    int value = 0;
    int length = 0;
    // Stops after four digits. A fifth one is then neither ".", ":" nor the end, and fails below.
    while (length < 4 && is_ascii_hex_digit(at(pointer))) {
      const int c = at(pointer);
      value = value * 16 + (is_ascii_digit(c) ? c - '0' : ascii_lower(static_cast<char>(c)) - 'a' + 10);
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0) return fail();
      // The digits just read as hexadecimal belong to a dotted IPv4 tail, so go back and read them
      // again as decimal.
      pointer -= static_cast<std::size_t>(length);
      // The tail fills two pieces, so it can start at index 6 at the latest.
      if (piece_index > 6) return fail();
      int numbers_seen = 0;
      while (at(pointer) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return fail();
          }
        }
        if (!is_ascii_digit(at(pointer))) return fail();
        while (is_ascii_digit(at(pointer))) {
          const int number = at(pointer) - '0';
          if (ipv4_piece == -1) {
            // -1 means no digit yet, and a stored 0 followed by another digit is a leading zero:
            // "0" passes, "01" fails.
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return fail();
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail();
          ++pointer;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return fail();
      // The inner loop has read to the end of the input and already advanced `piece_index`, so the
      // store below must be skipped.
      break;
    } else if (at(pointer) == ':') {
      ++pointer;
      // A single trailing colon, as in "1:", is an error. "1::" passes because another colon
      // follows.
      if (at(pointer) == -1) return fail();
    } else if (at(pointer) != -1) {
      return fail();
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // Moves the pieces after "::" to the end, last one first, leaving zeros in the gap. For "1::2",
  // `compress` is 2 and `piece_index` is 3, so one swap exchanges address[2] with address[7].
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return fail();
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed to "::".
  int compress = -1;
  // Starting at 1 means a lone zero piece is never compressed, and the strict comparison below
  // keeps the earlier of two equally long runs.
  int best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // A piece before the run has already written its own colon, so one more completes "::". At
      // index 0 there is none, so both are written: {1, 0, 0, 0, 0, 0, 0, 2} gives "[1::2]".
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    std::uint16_t v = address[i];
    // Runs at least once so that an uncompressed zero piece prints as "0". Digits are inserted at
    // the front, lowest first, which leaves no leading zeros.
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

std::expected<Host, ParseError> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
      return std::unexpected(ParseError{"invalid host character"});
    }
  }
  Host host;
  host.kind = input.empty() ? HostKind::kEmpty : HostKind::kOpaque;
  host.text = detail::percent_encode(input, detail::EncodeSet::kC0Control);
  return host;
}

struct IdnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// One converter per flag set, made on first use; ICU's UTS #46 objects are immutable once opened
// and safe to share between threads.
const UIDNA* uts46(bool be_strict) {
  static const auto make = [](uint32_t extra) -> std::unique_ptr<UIDNA, IdnaCloser> {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE | extra,
                                  &status);
    if (U_FAILURE(status)) return nullptr;
    return std::unique_ptr<UIDNA, IdnaCloser>(idna);
  };
  // Both converters are opened on the first call, whichever one it asks for. A failed open leaves
  // a null pointer for the life of the process, and uts46_to_ascii turns that into an error on
  // each use.
  static const std::unique_ptr<UIDNA, IdnaCloser> lenient = make(0);
  static const std::unique_ptr<UIDNA, IdnaCloser> strict = make(UIDNA_USE_STD3_RULES);
  return be_strict ? strict.get() : lenient.get();
}

std::expected<std::string, ParseError> uts46_to_ascii(std::string_view domain, bool be_strict) {
  const auto fail = [] { return std::unexpected(ParseError{"invalid international domain name"}); };
  const UIDNA* idna = uts46(be_strict);
  if (idna == nullptr) return fail();
  if (domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) return fail();

  // Ill-formed UTF-8 became U+FFFD before this point, so the conversion cannot lose text.
  std::u16string utf16(domain.size() + 1, u'\0');
  int32_t utf16_length = 0;
  UErrorCode status = U_ZERO_ERROR;
  // One UTF-16 unit per input byte is enough room, since no UTF-8 sequence decodes to more units
  // than it has bytes.
  u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &utf16_length, domain.data(),
                       static_cast<int32_t>(domain.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return fail();
  utf16.resize(static_cast<std::size_t>(utf16_length));

  std::u16string ascii(utf16.size() * 4 + 64, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    const int32_t length = uidna_nameToASCII(idna, reinterpret_cast<const UChar*>(utf16.data()), utf16_length,
                                             reinterpret_cast<UChar*>(ascii.data()),
                                             static_cast<int32_t>(ascii.size()), &info, &status);
    // On overflow ICU still reports the length it needs, so the second attempt runs with a buffer
    // of that size.
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      ascii.assign(static_cast<std::size_t>(length) + 1, u'\0');
      continue;
    }
    if (U_FAILURE(status)) return fail();
    // Hyphen placement is not checked; label and name lengths only when strict.
    uint32_t ignored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (!be_strict) ignored |= UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
    // ICU reports invalid names through `info.errors` while `status` still shows success, so both
    // have to be tested.
    if ((info.errors & ~ignored) != 0) return fail();
    std::string out;
    out.reserve(static_cast<std::size_t>(length));
    for (int32_t i = 0; i < length; ++i) {
      // Tested before narrowing, since the cast to char would silently cut a larger unit down to
      // some other character.
      if (ascii[static_cast<std::size_t>(i)] > 0x7F) return fail();
      out += static_cast<char>(ascii[static_cast<std::size_t>(i)]);
    }
    return out;
  }
  return fail();
}

}  // namespace

std::expected<std::string, ParseError> domain_to_ascii(std::string_view domain, bool be_strict) {
  std::string result;
  const bool ascii =
      std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii && !be_strict) {
    // An ASCII name is taken as written, only lower-cased: labels that are not valid IDNA (bad
    // Punycode, "xn--" alone) still name hosts that DNS can resolve.
    result.reserve(domain.size());
    for (char c : domain) result += ascii_lower(c);
  } else {
    std::expected<std::string, ParseError> converted = uts46_to_ascii(domain, be_strict);
    if (!converted) return converted;
    result = std::move(*converted);
  }
  // A non-empty input can still map to nothing, for example a lone soft hyphen, which UTS #46
  // removes.
  if (result.empty()) return std::unexpected(ParseError{"empty host"});
  for (char c : result) {
    // Must run on the converted text, because the mapping can create forbidden characters: a
    // fullwidth solidus becomes "/".
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return std::unexpected(ParseError{"invalid domain character"});
    }
  }
  return result;
}

std::expected<Host, ParseError> parse_host(std::string_view input, bool is_opaque) {
  // Comes before the opaque branch because bracketed IPv6 addresses are valid in special and
  // non-special URLs alike.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::unexpected(ParseError{"invalid IPv6 address"});
    std::expected<std::array<std::uint16_t, 8>, ParseError> address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(address.error());
    Host host;
    host.kind = HostKind::kIpv6;
    host.ipv6 = *address;
    host.text = serialize_ipv6(*address);
    return host;
  }
  // Comes before the empty check, since an empty host is allowed here and becomes kEmpty, while a
  // special URL's host must not be empty.
  if (is_opaque) return parse_opaque_host(input);
  if (input.empty()) return std::unexpected(ParseError{"empty host"});

  // Decoding comes first, so "ex%61mple.com" and "example.com" give the same host, and an encoded
  // "/" is seen and refused by the domain check.
  const std::string domain = detail::to_well_formed_utf8(percent_decode(input));
  std::expected<std::string, ParseError> ascii_domain = domain_to_ascii(domain, false);
  if (!ascii_domain) return std::unexpected(ascii_domain.error());
  Host host;
  if (ends_in_a_number(*ascii_domain)) {
    std::expected<std::uint32_t, ParseError> address = parse_ipv4(*ascii_domain);
    if (!address) return std::unexpected(address.error());
    host.kind = HostKind::kIpv4;
    host.ipv4 = *address;
    host.text = serialize_ipv4(*address);
    return host;
  }
  host.kind = HostKind::kDomain;
  host.text = std::move(*ascii_domain);
  return host;
}

}  // namespace platform::url
