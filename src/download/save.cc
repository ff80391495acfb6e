#include "download/save.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <optional>
#include <utility>

#include "download/download.h"
#include "platform/fs.h"

namespace download {
namespace {

// As many redirects as a browser's fetch would take before giving up.
constexpr int kMaxRedirects = 10;

// Enough tries to get past every save that takes a name at the same moment.
constexpr int kMaxNameAttempts = 1000;

std::atomic<std::uint64_t> temp_counter{0};

// The body of an office download on its way to disk: a hidden file in the download folder, made
// exclusively at the first byte (or at the end, for an empty body) and removed unless it was given
// its name.
class TempDownload final : public platform::http::ResponseSink {
 public:
  explicit TempDownload(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ~TempDownload() override {
    if (!temp_.empty()) {
      file_.reset();
      (void)platform::remove_file(temp_);
    }
  }

  std::expected<void, std::string> write(std::string_view chunk) override {
    if (auto opened = open(); !opened) return opened;
    if (auto written = platform::write_all(file_.get(), chunk); !written) {
      return std::unexpected(written.error().system_text());
    }
    return {};
  }

  std::expected<void, std::string> open() {
    if (file_) return {};
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
      auto path = folder_ / fmt::format(".korvi-download-{}-{}", static_cast<long long>(::getpid()),
                                        temp_counter.fetch_add(1));
      auto made = platform::create_new_file(path);
      if (made) {
        file_ = std::move(*made);
        temp_ = std::move(path);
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
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
      auto path = unique_download_path(app, name);
      if (!path) return std::unexpected(std::move(path.error()));
      auto moved = platform::rename_noreplace(temp_, *path);
      if (moved) {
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

bool is_office_download(const platform::url::Url& url) {
  if (url.scheme != "http" && url.scheme != "https") return false;
  const std::string path = url.pathname();
  return path.find("/cool/") != std::string::npos && path.find("/download/") != std::string::npos;
}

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
