#include "platform/unicode.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace platform {
namespace {

// ICU indexes with int32_t. Texts here are names and short lines; a run of valid UTF-8 longer
// than this is handed over in slices (cut between characters) rather than overflow the index.
constexpr std::size_t kMaxIcuLength = 1u << 30;

// Calls `valid(run)` for each maximal run of well-formed UTF-8 and `invalid(bytes)` for each
// maximal invalid subpart between them, in order.
template <typename Valid, typename Invalid>
void for_each_run(std::string_view text, Valid valid, Invalid invalid) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t run_start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Decode through a window so the int32_t index of ICU's macro cannot overflow.
    std::size_t window = std::min<std::size_t>(text.size() - i, 4);
    std::int32_t j = 0;
    UChar32 c;
    U8_NEXT(s + i, j, static_cast<std::int32_t>(window), c);
    if (c < 0) {
      if (i > run_start) valid(text.substr(run_start, i - run_start));
      invalid(text.substr(i, static_cast<std::size_t>(j)));
      run_start = i + static_cast<std::size_t>(j);
    } else if (i + static_cast<std::size_t>(j) - run_start >= kMaxIcuLength) {
      valid(text.substr(run_start, i - run_start));
      run_start = i;
    }
    i += static_cast<std::size_t>(j);
  }
  if (i > run_start) valid(text.substr(run_start, i - run_start));
}

const icu::Normalizer2* nfc_instance() {
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns the instance for the life of the process.
  static const icu::Normalizer2* instance = icu::Normalizer2::getNFCInstance(status);
  return instance;
}

const icu::Normalizer2* nfd_instance() {
  UErrorCode status = U_ZERO_ERROR;
  static const icu::Normalizer2* instance = icu::Normalizer2::getNFDInstance(status);
  return instance;
}

std::string normalized(std::string_view text, const icu::Normalizer2* normalizer) {
  std::string out;
  out.reserve(text.size());
  for_each_run(
      text,
      [&](std::string_view run) {
        UErrorCode status = U_ZERO_ERROR;
        icu::StringByteSink<std::string> sink(&out);
        if (normalizer != nullptr) {
          normalizer->normalizeUTF8(0, icu::StringPiece(run.data(), static_cast<std::int32_t>(run.size())),
                                    sink, nullptr, status);
        } else {
          status = U_MISSING_RESOURCE_ERROR;
        }
        // Without ICU's data the text cannot be normalized; keeping it unchanged is the only
        // answer that loses nothing.
        if (U_FAILURE(status)) out.append(run);
      },
      [&](std::string_view bytes) { out.append(bytes); });
  return out;
}

}  // namespace

std::string nfc(std::string_view text) { return normalized(text, nfc_instance()); }

std::string nfd(std::string_view text) { return normalized(text, nfd_instance()); }

std::string to_lower_root(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_run(
      text,
      [&](std::string_view run) {
        UErrorCode status = U_ZERO_ERROR;
        icu::StringByteSink<std::string> sink(&out);
        // "" is the root locale; a null locale would mean ICU's default one.
        icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(run.data(), static_cast<std::int32_t>(run.size())), sink,
                                  nullptr, status);
        if (U_FAILURE(status)) out.append(run);
      },
      [&](std::string_view bytes) { out.append(bytes); });
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  bool valid = true;
  for_each_run(bytes, [](std::string_view) {}, [&](std::string_view) { valid = false; });
  return valid;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for_each_run(
      bytes, [&](std::string_view run) { out.append(run); }, [&](std::string_view) { out.append("\xEF\xBF\xBD"); });
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::int32_t j = 0;
    UChar32 c;
    U8_NEXT(s + begin, j, static_cast<std::int32_t>(std::min<std::size_t>(text.size() - begin, 4)), c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin += static_cast<std::size_t>(j);
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back over one character within the last four bytes.
    std::size_t base = end - std::min<std::size_t>(end - begin, 4);
    std::int32_t j = static_cast<std::int32_t>(end - base);
    UChar32 c;
    U8_PREV(s + base, 0, j, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = base + static_cast<std::size_t>(j);
  }
  return text.substr(begin, end - begin);
}

std::string_view truncate_to_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // A character is at most four bytes, so its start lies at most three bytes before the cut.
  std::size_t base = max_bytes - std::min<std::size_t>(max_bytes, 3);
  auto cut = static_cast<std::int32_t>(max_bytes - base);
  // ICU moves the cut back only when the bytes before it start a well-formed sequence that it
  // splits; a stray continuation byte counts as a character of its own.
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data()) + base;
  U8_SET_CP_START(s, 0, cut);
  return text.substr(0, base + static_cast<std::size_t>(cut));
}

}  // namespace platform
