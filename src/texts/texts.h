// The interface texts of the tray menu, the tray's status lines and the held-deletion notices, in
// English, German and Swedish, and the process-wide current language that picks among them.
//
// The current language is one of "en", "de" and "sv"; it starts as "en" at every launch and follows
// the page (`set_app_language`). It lives behind one mutex, a leaf lock: each function below takes
// it once, only to read or write the code, never while holding another lock. Every function is safe
// to call from any thread. A caller that builds several texts while the language changes may mix
// two languages; its next rebuild corrects that.
//
// Texts may hold placeholders that the caller replaces by plain substitution: "{name}", "{time}",
// "{files}" (a `files_phrase`). All texts are UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace texts {

// "en", "de" or "sv".
std::string_view current_language();

// The text of `id` in the current language, a static text the caller may keep. The id must match
// exactly (case-sensitive); an unknown id gives the empty text.
std::string_view localized_text(std::string_view id);

// "1 file" for a count of exactly 1, else "{count} files" with the count's digits grouped by
// thousands ("," in English, "'" in German, U+00A0 in Swedish), in the current language.
std::string files_phrase(std::uint64_t count);

// `text` with every `placeholder` (such as "{files}") replaced by `value`.
std::string fill_placeholder(std::string_view text, std::string_view placeholder, std::string_view value);

// The body of the command `set_app_language`: white space (Unicode) trimmed from both ends, ASCII
// letters lower-cased; a beginning "de" selects German, "sv" Swedish, anything else English.
// `set_app_language("en")` also serves tests that need the starting state back.
void set_app_language(std::string_view lang);

}  // namespace texts
