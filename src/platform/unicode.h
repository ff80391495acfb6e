// Text helpers over ICU for names, keys and texts that come from the system. Every function is
// pure, independent of the process locale and ICU's default locale, and safe to call from any
// thread. Texts are UTF-8; where a function meets bytes that are not valid UTF-8 its comment says
// what happens to them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The Unicode NFC form. Byte sequences that are not valid UTF-8 are kept as they are and act as
// boundaries (nothing composes across them), so two different invalid names never share a form.
std::string nfc(std::string_view text);
// The Unicode NFD form, invalid byte sequences kept as nfc keeps them.
std::string nfd(std::string_view text);

// The Unicode default full lower-case mapping of the whole text with the root locale: "ß" stays
// "ß", "İ" becomes "i" followed by U+0307, a word-final capital sigma becomes "ς". Never the
// process's or ICU's default locale, so a Turkish user gets the same keys as everyone else.
// Invalid byte sequences are kept as they are.
std::string to_lower_root(std::string_view text);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as text: each maximal invalid subpart becomes one U+FFFD, as browsers and ICU do.
std::string lossy_utf8(std::string_view bytes);

// The text without Unicode White_Space characters at either end. Invalid bytes are not white
// space and stop the trim.
std::string_view trim_white_space(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that does not end inside a character: a cut that
// falls inside a multi-byte character moves back to that character's start.
std::string_view truncate_to_bytes(std::string_view text, std::size_t max_bytes);

// ASCII-only case folding, for protocol tokens (schemes, header names, percent escapes) that
// compare without regard to case whatever the locale. Bytes other than 'A' to 'Z' stay as they are.
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

inline bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace platform
