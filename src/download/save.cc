#include "download/save.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "download/download.h"
#include "download/temp_files.h"
#include "platform/fs.h"

namespace download {
namespace {

// As many redirects as a browser's fetch would take before giving up.
constexpr int kMaxRedirects = 10;

// Enough tries to get past every save that takes a name at the same moment.
constexpr int kMaxNameAttempts = 1000;

// Shared by all downloads of the process, so each attempt has its own number; the process id in
// the name keeps other processes apart.
std::atomic<std::uint64_t> temp_counter{0};

constexpr std::string_view kEnding = "the program is ending";

// The hidden files of the office downloads in flight, which the program's end removes; from then
// on no download makes one or gives one its name. The mutex is taken for making, naming and
// removing such a file, and for the check before each write; while it is held, the download map's
// (download/download.h) may be taken, never the other way round.
struct Arriving {
  std::mutex mu;
  bool ended = false;                     // Guarded by mu.
  std::set<std::filesystem::path> files;  // Guarded by mu.
};

Arriving& arriving() {
  static Arriving state;
  return state;
}

// The body of an office download on its way to disk: a hidden file in the download folder, made
// exclusively at the first byte (or at the end, for an empty body) and removed unless it was given
// its name.
class TempDownload final : public platform::http::ResponseSink {
 public:
  explicit TempDownload(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ~TempDownload() override {
    if (temp_.empty()) return;
    file_.reset();
    auto& state = arriving();
    std::lock_guard lock(state.mu);
    // Gone already when the program's end took it.
    if (state.files.erase(temp_) != 0) (void)platform::remove_file(temp_);
  }

  std::expected<void, std::string> write(std::string_view chunk) override {
    if (auto opened = open(); !opened) return opened;
    {
      // A transfer the program's end has cut gives up at its next bytes.
      auto& state = arriving();
      std::lock_guard lock(state.mu);
      if (state.ended) return std::unexpected(std::string(kEnding));
    }
    if (auto written = platform::write_all(file_.get(), chunk); !written) {
      return std::unexpected(written.error().system_text());
    }
    return {};
  }

  std::expected<void, std::string> open() {
    if (file_) return {};
    auto& state = arriving();
    std::lock_guard lock(state.mu);
    if (state.ended) return std::unexpected(std::string(kEnding));
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
      auto path = folder_ / temp_download_name(::getpid(), temp_counter.fetch_add(1));
      auto made = platform::create_new_file(path);
      if (made) {
        file_ = std::move(*made);
        temp_ = std::move(path);
        state.files.insert(temp_);
        return {};
      }
      if (made.error().kind != platform::ErrorKind::kAlreadyExists) return std::unexpected(made.error().system_text());
    }
    return std::unexpected("no free temporary name");
  }

  // Closes the complete file and gives it a free name for `name`; never replaces anything.
  std::expected<std::filesystem::path, std::string> finish(shell::App& app, const std::string& name) {
    if (auto opened = open(); !opened) return std::unexpected(opened.error());
    if (auto closed = file_.close(); !closed) return std::unexpected(closed.error().system_text());
    auto& state = arriving();
    std::lock_guard lock(state.mu);
    if (state.ended) return std::unexpected(std::string(kEnding));
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
      auto path = unique_download_path(app, name);
      if (!path) return std::unexpected(std::move(path.error()));
      auto moved = platform::rename_noreplace(temp_, *path);
      if (moved) {
        state.files.erase(temp_);
        temp_.clear();
        return std::move(*path);
      }
      if (moved.error().kind != platform::ErrorKind::kAlreadyExists) {
        return std::unexpected(moved.error().system_text());
      }
    }
    return std::unexpected("no free file name");
  }

 private:
  std::filesystem::path folder_;
  platform::UniqueFd file_;
  std::filesystem::path temp_;  // while it has no name of its own
};

}  // namespace

std::expected<void, std::string> save_downloaded_bytes(shell::App& app, std::string_view filename,
                                                       std::span<const std::uint8_t> bytes) {
  const std::string name = download_file_name(filename);
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    const auto path = unique_download_path(app, name);
    if (!path) return std::unexpected(path.error());
    auto file = platform::create_new_file(*path);
    if (!file) {
      if (file.error().kind == platform::ErrorKind::kAlreadyExists) continue;
      return std::unexpected(file.error().system_text());
    }
    const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto written = platform::write_all(file->get(), data); !written) {
      return std::unexpected(written.error().system_text());
    }
    if (auto closed = file->close(); !closed) return std::unexpected(closed.error().system_text());
    present_download(app, *path);
    return {};
  }
  return std::unexpected("no free file name");
}

// Looks at the path alone, so the two words in a query do not count. Neither their order nor other
// segments matter, and they may share a slash: "/cool/download/1" matches.
bool is_office_download(const platform::url::Url& url) {
  if (url.scheme != "http" && url.scheme != "https") return false;
  const std::string path = url.pathname();
  return path.find("/cool/") != std::string::npos && path.find("/download/") != std::string::npos;
}

// 404 gives "client" and 503 gives "server", while 200 and 302 give no message. A code without a
// known phrase still gets a message, with a placeholder for the phrase.
std::optional<std::string> status_error(std::uint16_t status, std::string_view url) {
  std::string_view kind;
  if (status >= 400 && status <= 499) {
    kind = "client";
  } else if (status >= 500 && status <= 599) {
    kind = "server";
  } else {
    return std::nullopt;
  }
  std::string_view reason = platform::http::reason_phrase(status);
  if (reason.empty()) reason = "<unknown status code>";
  return fmt::format("HTTP status {} error ({} {}) for url ({})", kind, status, reason, url);
}

std::expected<void, std::string> office_download(shell::App& app, std::string_view url, std::string_view filename,
                                                 platform::http::Client& client) {
  auto parsed = platform::url::parse(url);
  if (!parsed) return std::unexpected(std::move(parsed.error().message));
  if (!is_office_download(*parsed)) return std::unexpected("not an office download");

  TempDownload body(app.download_dir());
  platform::http::Request request;
  request.url = parsed->href();
  request.max_redirects = kMaxRedirects;
  request.sink = &body;
  auto response = client.send(request);
  if (!response) return std::unexpected(std::move(response.error().message));
  if (auto failed = status_error(response->status, response->url)) return std::unexpected(std::move(*failed));
  if (response->body_error) return std::unexpected(std::move(*response->body_error));
  // An answer outside 2xx that is not an error keeps its body in the response.
  if (!response->body.empty()) {
    if (auto written = body.write(response->body); !written) return std::unexpected(std::move(written.error()));
  }
  auto saved = body.finish(app, download_file_name(filename));
  if (!saved) return std::unexpected(std::move(saved.error()));
  present_download(app, *saved);
  return {};
}

void end_office_downloads() {
  auto& state = arriving();
  std::lock_guard lock(state.mu);
  state.ended = true;
  for (const auto& file : state.files) (void)platform::remove_file(file);
  state.files.clear();
}

platform::http::ClientSettings office_client_settings() {
  platform::http::ClientSettings settings;
  settings.connect_timeout = std::chrono::milliseconds(std::numeric_limits<int>::max());
  settings.stall_timeout = kOfficeStallTimeout;
  return settings;
}

std::shared_ptr<platform::http::Client> make_office_client() {
  return platform::http::make_curl_http_client(office_client_settings());
}

}  // namespace download
