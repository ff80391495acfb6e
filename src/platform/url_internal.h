// Pieces shared by the URL parser's files: byte classes and percent-encoding. Not for use outside
// url*.cc.
#pragma once

#include <string>
#include <string_view>

#include "platform/unicode.h"

namespace platform::url::detail {

enum class EncodeSet {
  kC0Control,
  kFragment,
  kQuery,
  kSpecialQuery,
  kPath,
  kUserinfo,
};

inline bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_hex_digit(int c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
using platform::ascii_lower;

bool in_encode_set(unsigned char byte, EncodeSet set);
// Appends `byte` to `out`, as "%XX" when it is in `set` (every non-ASCII byte is).
void append_encoded(std::string& out, unsigned char byte, EncodeSet set);
std::string percent_encode(std::string_view input, EncodeSet set);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD, as the URL Standard's
// UTF-8 decoding does.
std::string to_well_formed_utf8(std::string_view input);

}  // namespace platform::url::detail
