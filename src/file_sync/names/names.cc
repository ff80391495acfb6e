#include "file_sync/names/names.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "platform/unicode.h"

namespace file_sync {
namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ASCII text is its own NFC form and its full lower case is the ASCII one; scans meet mostly such
// names, so they skip ICU.
std::string lower(std::string_view text) {
  if (is_ascii(text)) return platform::ascii_lower(text);
  return platform::to_lower_root(text);
}

std::string nfc(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  return platform::nfc(text);
}

std::string key_of(std::string_view name) {
  if (is_ascii(name)) return lower(name);
  return platform::to_lower_root(platform::nfc(name));
}

// Control characters U+0000..U+001F and "/" are single bytes in UTF-8, so a byte-wise replacement
// never touches part of a longer character.
void replace_unsafe_bytes(std::string& text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '/') c = '_';
  }
}

constexpr std::array<std::string_view, 13> kIgnoredNames = {
    "icon\r",          ".trashes",        ".ds_store",
    "thumbs.db",       ".localized",      ".fseventsd",
    "desktop.ini",     "ehthumbs.db",     "$recycle.bin",
    ".spotlight-v100", ".temporaryitems", ".documentrevisions-v100",
    "system volume information",
};

constexpr std::array<std::string_view, 4> kIgnoredPrefixes = {"._", "~$", ".~lock.", kTempPrefix};

constexpr std::array<std::string_view, 8> kIgnoredSuffixes = {
    ".tmp", ".temp", ".crdownload", ".part", ".partial", ".download", ".swp", ".swx",
};

// An NFS client keeps a file that is removed or renamed over while open as ".nfs" and 24
// hexadecimal digits until it is closed. Such a name comes and goes with an editor's save and is
// never the user's.
bool is_nfs_silly_name(std::string_view name) {
  constexpr std::string_view kPrefix = ".nfs";
  constexpr std::size_t kDigits = 24;
  if (name.size() != kPrefix.size() + kDigits || !name.starts_with(kPrefix)) return false;
  return std::all_of(name.begin() + kPrefix.size(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

namespace {

constexpr std::string_view kAsidePrefix = ".~korvi-aside-";

// Cuts "{digits}-" off the front of `text`; false (and `text` as it was) when it does not start so.
bool leading_number(std::string_view& text) {
  std::size_t at = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  if (at == 0 || at >= text.size() || text[at] != '-') return false;
  text.remove_prefix(at + 1);
  return true;
}

}  // namespace

std::string aside_name(std::string_view name, std::int64_t process_id, std::uint64_t n) {
  const std::string head = fmt::format("{}{}-{}-", kAsidePrefix, process_id, n);
  return head + std::string(platform::fit_in_name(name, head.size()));
}

std::optional<std::int64_t> aside_owner(std::string_view name) {
  if (!aside_original_name(name)) return std::nullopt;
  name.remove_prefix(kAsidePrefix.size());
  std::int64_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end == name.data() || *end != '-') return std::nullopt;
  return pid;
}

std::optional<std::string> aside_original_name(std::string_view name) {
  if (!name.starts_with(kAsidePrefix)) return std::nullopt;
  name.remove_prefix(kAsidePrefix.size());
  if (!leading_number(name) || !leading_number(name) || name.empty() || name == "." || name == "..") {
    return std::nullopt;
  }
  return std::string(name);
}

bool is_aside_name_of(std::string_view aside, std::string_view name) {
  const auto kept = aside_original_name(aside);
  if (!kept) return false;
  // The head before the kept part, as aside_name made it, decides where `name` would be cut.
  if (platform::fit_in_name(name, aside.size() - kept->size()) == *kept) return true;
  // The name as it stood on disk may have been decomposed, and so longer: a full aside name kept
  // the start of that form.
  const std::string decomposed = platform::nfd(name);
  return decomposed != name && platform::fit_in_name(decomposed, aside.size() - kept->size()) == *kept;
}

bool is_ignored_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return true;
  if (is_ascii(name)) {
    // The scan asks this of every name it meets: no copy for the common case.
    for (std::string_view ignored : kIgnoredNames) {
      if (platform::equals_ascii_ignoring_case(name, ignored)) return true;
    }
    for (std::string_view prefix : kIgnoredPrefixes) {
      if (name.starts_with(prefix)) return true;
    }
    if (is_nfs_silly_name(name)) return true;
    // Each suffix holds one ".", its first byte, so only the part from the name's last "." can
    // be one.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view tail = name.substr(dot);
    for (std::string_view suffix : kIgnoredSuffixes) {
      if (platform::equals_ascii_ignoring_case(tail, suffix)) return true;
    }
    return false;
  }
  const std::string lowered = lower(name);
  for (std::string_view ignored : kIgnoredNames) {
    if (lowered == ignored) return true;
  }
  for (std::string_view prefix : kIgnoredPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  for (std::string_view suffix : kIgnoredSuffixes) {
    if (std::string_view(lowered).ends_with(suffix)) return true;
  }
  return false;
}

std::pair<std::string_view, std::string_view> split_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string cap_name(std::string_view name) {
  if (name.size() <= kMaxNameBytes) return std::string(name);
  const auto [stem, extension] = split_extension(name);
  std::size_t budget = extension.size() >= kMaxNameBytes ? 0 : kMaxNameBytes - extension.size();
  if (budget == 0) budget = 1;
  std::string out(platform::truncate_to_bytes(stem, std::min(budget, stem.size())));
  out += extension;
  return out;
}

bool is_own_local_name(std::string_view service_name) {
  if (service_name.empty() || service_name == "." || service_name == ".." || service_name.size() > kMaxNameBytes) {
    return false;
  }
  return std::all_of(service_name.begin(), service_name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x80 && c != '/';
  });
}

std::string local_name_for(std::string_view service_name) {
  std::string name = nfc(service_name);
  replace_unsafe_bytes(name);
  if (name.empty() || name == "." || name == "..") return "_";
  return cap_name(name);
}

std::string path_key(std::string_view parent_key, std::string_view name) {
  if (is_ascii(name)) {
    // Every scanned item and every index lookup comes here: one allocation for the common case.
    std::string out;
    out.reserve(parent_key.size() + 1 + name.size());
    if (!parent_key.empty()) {
      out += parent_key;
      out += '/';
    }
    for (const char c : name) out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
  }
  std::string key = key_of(name);
  if (parent_key.empty()) return key;
  std::string out;
  out.reserve(parent_key.size() + 1 + key.size());
  out += parent_key;
  out += '/';
  out += key;
  return out;
}

std::string relative_key(std::string_view relative_path) {
  std::string out;
  out.reserve(relative_path.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = relative_path.find('/', start);
    const std::string_view piece =
        relative_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    out += key_of(piece);
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

bool name_less(std::string_view a, std::string_view b) {
  // std::string compares through char_traits<char>, which orders bytes as unsigned values.
  return relative_key(a) < relative_key(b);
}

std::string conflict_copy_name(std::string_view file_name, std::string_view label,
                               std::string_view computer_name, const LocalTime& now) {
  const std::string_view computer = platform::trim_white_space(computer_name);
  const std::string time = fmt::format("{:04}-{:02}-{:02} {:02}.{:02}", now.year, now.month, now.day,
                                       now.hour, now.minute);
  const std::string inner = computer.empty() ? fmt::format("{} {}", label, time)
                                             : fmt::format("{} {} {}", label, computer, time);
  const auto [stem, extension] = split_extension(file_name);

  // The local form of "{stem} ({inner}){ext}", built in two halves. The marker starts with a
  // space, which never composes with what stands before it, so the NFC forms of the halves join
  // to the NFC form of the whole.
  std::string head = nfc(stem);
  replace_unsafe_bytes(head);
  std::string tail = nfc(fmt::format(" ({}){}", inner, extension));
  replace_unsafe_bytes(tail);
  if (head.size() + tail.size() <= kMaxNameBytes) return head + tail;

  if (tail.size() < kMaxNameBytes) {
    // Shortening the whole name would cut into the marker, and a name of exactly 255 bytes would
    // get its own name back; the copy would then be the file itself. Shorten the stem instead.
    const std::string original_key = key_of(file_name);
    std::string_view kept = platform::truncate_to_bytes(head, kMaxNameBytes - tail.size());
    while (true) {
      std::string candidate = std::string(kept) + tail;
      if (kept.empty() || key_of(candidate) != original_key) return candidate;
      kept = platform::truncate_to_bytes(kept, kept.size() - 1);
    }
  }
  // The marker and extension alone do not fit, so the marker is cut as the plain cap cuts it, which
  // keeps the start of the stem (two files that conflict in the same minute keep apart); only when
  // that gives the file's own name back does the stem give up more.
  const std::string original_key = key_of(file_name);
  std::string_view kept = head;
  while (true) {
    std::string candidate = cap_name(std::string(kept) + tail);
    if (kept.empty() || key_of(candidate) != original_key) return candidate;
    kept = platform::truncate_to_bytes(kept, kept.size() - 1);
  }
}

bool is_safe_local_name(std::string_view local_name) {
  if (local_name.empty() || local_name == "." || local_name == "..") return false;
  return local_name.find('/') == std::string_view::npos && local_name.find('\0') == std::string_view::npos;
}

}  // namespace file_sync
