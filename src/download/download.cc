#include "download/download.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

#include "platform/fs.h"
#include "platform/unicode.h"
#include "shell/services.h"

namespace download {
namespace {

// Address of each download in flight -> the path chosen for it.
struct DownloadMap {
  std::mutex mu;
  std::map<std::string, std::filesystem::path> paths;  // Guarded by mu.
};

// Made at the first call and shared by the whole process; the language makes that first
// construction thread-safe.
DownloadMap& download_map() {
  static DownloadMap map;
  return map;
}

// Takes the map's mutex, which is not recursive, so neither this nor unique_download_path() may be
// called with it held.
bool reserved(const std::filesystem::path& path) {
  auto& map = download_map();
  std::lock_guard lock(map.mu);
  return std::any_of(map.paths.begin(), map.paths.end(), [&](const auto& entry) { return entry.second == path; });
}

// Anything at the path, a dangling link included, or a download in flight that will write there. A
// path that cannot be looked at (a folder without search permission) counts as free: creating the
// file then fails with the system's reason instead of every name looking taken.
bool taken(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || reserved(path);
}

// Compared with a lower-cased extension without its dot, so entries must be written that way. The
// size must match the count: a spare slot would be an empty string, which a name ending in a dot
// would match.
constexpr std::array<std::string_view, 44> kOpenedExtensions = {
    "pdf", "doc", "docx", "docm", "dotx", "odt", "ott", "rtf", "txt", "md",  "csv",  "tsv", "xls", "xlsx", "xlsm",
    "xltx", "ods", "ots", "ppt", "pptx", "pptm", "potx", "odp", "otp", "png", "jpg", "jpeg", "gif", "webp", "heic",
    "tif", "tiff", "bmp", "mp3", "m4a", "wav", "ogg", "mp4", "mov", "webm", "zip", "ics", "vcf", "eml"};

// Numbers the fallback names once all 999 numbered names are taken.
std::atomic<std::uint64_t> fallback_counter{0};

// How many of those are tried before the folder counts as full.
constexpr int kMaxFallbackNames = 100;

}  // namespace

std::string loggable_url(std::string_view address) {
  auto url = platform::url::parse(address);
  if (!url) return std::string(address.substr(0, address.find_first_of("?#")));
  // A data URL carries the file itself.
  if (url->has_opaque_path()) return url->scheme + ":";
  url->username.clear();
  url->password.clear();
  url->query.reset();
  url->fragment.reset();
  return url->href();
}

std::string download_file_name(std::string_view suggested_text) {
  std::string safe(suggested_text);
  std::replace(safe.begin(), safe.end(), '\0', '_');
  std::string_view suggested = safe;
  if (const auto cut = suggested.find_last_of("/\\"); cut != std::string_view::npos) {
    suggested.remove_prefix(cut + 1);
  }
  const std::string_view name = platform::trim_white_space(suggested);
  if (name.empty() || name == "." || name == "..") return "download";
  return std::string(name);
}

std::expected<std::filesystem::path, std::string> unique_download_path(shell::App& app, std::string_view name) {
  const std::filesystem::path folder = app.download_dir();
  std::filesystem::path candidate = folder / std::string(name);
  if (!taken(candidate)) return candidate;
  std::string_view stem = name;
  std::string_view extension;
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  // A name that only just fits gives way in its stem: the number must never make it too long to
  // save. When what follows the dot leaves no room for any of the stem beside the number, it is no
  // extension worth keeping whole: the number goes after the whole name, shortened.
  auto numbered = [&](const std::string& number) {
    const std::string marker = fmt::format(" ({})", number);
    if (marker.size() + extension.size() >= platform::kNameMax) {
      return folder / (std::string(platform::fit_in_name(name, marker.size())) + marker);
    }
    const std::string tail = marker + std::string(extension);
    return folder / (std::string(platform::fit_in_name(stem, tail.size())) + tail);
  };
  for (int n = 1; n <= 999; ++n) {
    candidate = numbered(std::to_string(n));
    if (!taken(candidate)) return candidate;
  }
  // Every numbered name is taken: never fall back to a name that exists.
  for (int n = 0; n < kMaxFallbackNames; ++n) {
    candidate = numbered(fmt::format("{}-{}", static_cast<long long>(::getpid()), fallback_counter.fetch_add(1)));
    if (!taken(candidate)) return candidate;
  }
  return std::unexpected(std::string("no free file name"));
}

void present_download(shell::App& app, const std::filesystem::path& path) {
  auto opener = app.service<shell::Opener>();
  if (!opener) return;
  std::optional<std::string> extension;
  const std::string name = path.filename().native();
  // For ".." the last dot is at index 1, so the position test alone would not exclude it.
  if (const auto dot = name.rfind('.'); dot != std::string::npos && dot != 0 && name != "..") {
    std::string_view text = std::string_view(name).substr(dot + 1);
    if (platform::is_valid_utf8(text)) extension = platform::ascii_lower(text);
  }
  if (extension && std::find(kOpenedExtensions.begin(), kOpenedExtensions.end(), *extension) != kOpenedExtensions.end()) {
    (void)opener->open(platform::lossy_utf8(path.native()));
    return;
  }
  std::error_code ec;
  // Resolves links and needs an existing file; when that fails, nothing is shown.
  const auto real = std::filesystem::canonical(path, ec);
  if (ec) return;
  (void)opener->reveal(real);
}

bool on_download(shell::App& app, shell::Window& window, shell::DownloadEvent& event) {
  auto& map = download_map();
  if (event.kind == shell::DownloadEvent::Kind::kRequested) {
    // download_file_name makes an empty, "." or ".." name "download".
    std::string suggested;
    if (event.destination) suggested = platform::lossy_utf8(event.destination->filename().native());
    auto path = unique_download_path(app, download_file_name(suggested));
    if (!path) {
      std::fputs(fmt::format("[download] download failed: {}: {}\n", loggable_url(event.url), path.error()).c_str(),
                 stderr);
      return false;
    }
    event.destination = *path;
    std::lock_guard lock(map.mu);
    map.paths.insert_or_assign(event.url, std::move(*path));
    return true;
  }

  std::optional<std::filesystem::path> recorded;
  {
    std::lock_guard lock(map.mu);
    if (auto it = map.paths.find(event.url); it != map.paths.end()) {
      recorded = std::move(it->second);
      map.paths.erase(it);
    }
  }
  const std::optional<std::filesystem::path> path = event.destination ? event.destination : recorded;
  auto fail = [&](const std::string& line) {
    std::fputs(line.c_str(), stderr);
    (void)window.eval(kDownloadFailedHook);
  };
  if (!event.success) {
    fail(fmt::format("[download] download failed: {}\n", loggable_url(event.url)));
  } else if (!path) {
    fail(fmt::format("[download] no destination recorded for {}\n", loggable_url(event.url)));
  } else if (struct stat st {}; ::stat(path->c_str(), &st) != 0) {
    fail(fmt::format("[download] file missing: {}\n", path->native()));
  } else {
    present_download(app, *path);
  }
  return true;
}

}  // namespace download
