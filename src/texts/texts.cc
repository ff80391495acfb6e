/*
 * Keeps a constant table with one row per text and one column per language, and a mutex-guarded
 * code that picks the column. localized_text finds the row, then reads the code; files_phrase
 * reads the code once, groups the digits and inserts them with fill_placeholder, which touches
 * neither table nor lock. Rows and codes are literals, so the views handed out stay valid after
 * the lock is released and the language changes.
 */
#include "texts/texts.h"

#include <array>
#include <mutex>

#include "platform/unicode.h"

namespace texts {
namespace {

// The type of kTexts states its row count, so a new row needs that number raised with it: too
// small a number does not compile, too large a one leaves a row with an empty id.
struct Text {
  std::string_view id;
  std::string_view en;
  std::string_view de;
  std::string_view sv;
};

// English puts no space before the ellipsis (U+2026), German and Swedish do.
constexpr std::array<Text, 23> kTexts{{
    {"menu_turn_on", "Sync your files to this computer…", "Dateien mit diesem Computer synchronisieren …", "Synka dina filer till den här datorn …"},
    {"menu_status_page", "Sync status and activity…", "Synchronisierung und Aktivität …", "Synkstatus och aktivitet …"},
    {"menu_folder", "Open the Korvi folder", "Korvi-Ordner öffnen", "Öppna Korvi-mappen"},
    {"menu_sync_now", "Sync now", "Jetzt synchronisieren", "Synka nu"},
    {"menu_pause", "Pause sync", "Synchronisierung pausieren", "Pausa synkningen"},
    {"menu_resume", "Resume sync", "Synchronisierung fortsetzen", "Återuppta synkningen"},
    {"menu_show", "Show Korvi", "Korvi anzeigen", "Visa Korvi"},
    {"menu_quit", "Quit Korvi", "Korvi beenden", "Avsluta Korvi"},
    {"starting", "Getting ready to sync…", "Synchronisierung wird vorbereitet …", "Förbereder synkningen …"},
    {"syncing", "Syncing…", "Wird synchronisiert …", "Synkar …"},
    {"syncing_name", "Syncing {name}", "Synchronisiert: {name}", "Synkar {name}"},
    {"up_to_date", "Your files are up to date", "Ihre Dateien sind aktuell", "Dina filer är uppdaterade"},
    {"offline", "Offline: syncs again once you are online", "Offline: synchronisiert wieder, sobald Sie online sind", "Offline – synkar igen när du är online"},
    {"revoked", "This computer was removed: turn sync on again in Korvi", "Dieser Computer wurde entfernt: Synchronisierung in Korvi wieder einschalten", "Datorn har tagits bort – slå på synkningen igen i Korvi"},
    {"no_access", "No access to Documents in this workspace", "Kein Zugriff auf Dokumente in diesem Workspace", "Ingen åtkomst till Dokument i den här arbetsytan"},
    {"last_synced", "Last synced {time} · {files}", "Zuletzt synchronisiert {time} · {files}", "Senast synkad {time} · {files}"},
    {"hold_computer", "{files} deleted on this computer wait for you…", "Auf diesem Computer gelöscht: {files} warten auf Sie …", "Raderat på den här datorn: {files} väntar på dig …"},
    {"hold_korvi", "{files} deleted in Korvi wait for you…", "In Korvi gelöscht: {files} warten auf Sie …", "Raderat i Korvi: {files} väntar på dig …"},
    {"notice_title", "Deleted files wait for you", "Gelöschte Dateien warten auf Sie", "Raderade filer väntar på dig"},
    {"notice_computer", "{files} were deleted on this computer. They stay in Korvi until you choose: delete them there too, or put them back.", "{files} wurden auf diesem Computer gelöscht. Sie bleiben in Korvi, bis Sie entscheiden: dort auch löschen oder zurückholen.", "{files} har raderats på den här datorn. De finns kvar i Korvi tills du väljer: radera dem där också eller ta tillbaka dem."},
    {"notice_korvi", "{files} were deleted in Korvi. They stay on this computer until you choose: delete them here too, or keep them.", "{files} wurden in Korvi gelöscht. Sie bleiben auf diesem Computer, bis Sie entscheiden: hier auch löschen oder behalten.", "{files} har raderats i Korvi. De finns kvar på den här datorn tills du väljer: radera dem här också eller behåll dem."},
    {"file_one", "1 file", "1 Datei", "1 fil"},
    {"file_many", "{count} files", "{count} Dateien", "{count} filer"},
}};

std::mutex language_mu;
std::string_view language = "en";  // Guarded by language_mu; always one of the three literals.

const Text* find_text(std::string_view id) {
  for (const Text& t : kTexts) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

// Takes the language as an argument instead of reading it, so that files_phrase can use one
// reading for its words and its separator.
std::string_view in_language(const Text& t, std::string_view lang) {
  if (lang == "de") return t.de;
  if (lang == "sv") return t.sv;
  return t.en;
}

// A view and not a char, because the Swedish no-break space takes two bytes in UTF-8.
std::string_view group_separator(std::string_view lang) {
  if (lang == "de") return "'";
  if (lang == "sv") return "\u00a0";
  return ",";
}

}  // namespace

std::string_view current_language() {
  std::lock_guard lock(language_mu);
  return language;
}

std::string_view localized_text(std::string_view id) {
  const Text* t = find_text(id);
  if (!t) return {};
  return in_language(*t, current_language());
}

std::string files_phrase(std::uint64_t count) {
  // One read of the language, so the number and the words agree.
  std::string_view lang = current_language();
  // Both rows named in this function must stay in the table, as the lookup's result is used
  // without a test. Zero takes the plural row.
  if (count == 1) return std::string(in_language(*find_text("file_one"), lang));
  std::string digits = std::to_string(count);
  std::string_view separator = group_separator(lang);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A separator goes before digit i when the digits from i to the end are a multiple of three.
    // For 1234567 that holds at i = 1 (6 left) and i = 4 (3 left): "1,234,567". Without `i > 0`,
    // 123 would become ",123".
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped.append(separator);
    grouped.push_back(digits[i]);
  }
  return fill_placeholder(in_language(*find_text("file_many"), lang), "{count}", grouped);
}

// The search goes on behind the match in `text`, so a placeholder inside `value`, such as a file
// called "{name}", is kept as it is. `placeholder` must not be empty: an empty one matches at
// `from` without moving it on, and the loop would not end.
std::string fill_placeholder(std::string_view text, std::string_view placeholder, std::string_view value) {
  std::string out;
  std::size_t from = 0;
  while (true) {
    std::size_t at = text.find(placeholder, from);
    if (at == std::string_view::npos) break;
    out.append(text.substr(from, at - from));
    out.append(value);
    from = at + placeholder.size();
  }
  out.append(text.substr(from));
  return out;
}

void set_app_language(std::string_view lang) {
  // Only ASCII letters are compared, so the first two bytes can only match when both are whole
  // one-byte characters; a first character of two bytes falls through to English.
  std::string code = platform::ascii_lower(platform::trim_white_space(lang));
  std::string_view selected = "en";
  // A prefix test, so tags with a region work too: "de-AT" gives German, "SV_se" Swedish, and an
  // empty body stays English.
  if (code.starts_with("de")) {
    selected = "de";
  } else if (code.starts_with("sv")) {
    selected = "sv";
  }
  // `code` dies with this call, so the global gets a view of a literal, not of `code`.
  std::lock_guard lock(language_mu);
  language = selected;
}

}  // namespace texts
