/*
 * Runs an update attempt over HTTP: finds an offered release, fetches and verifies its package,
 * puts it in place and restarts. HttpUpdaterService checks the configuration and makes an
 * HttpUpdater for each call, all sharing one HTTP client. Both check and download send their
 * requests through get, which applies the address rules to every hop. The caller carries the
 * results between steps: the Update from check goes to download, and the bytes from download go to
 * install, then restart follows.
 */
#include "shell/updater/updater_service.h"

#include <fmt/format.h>

#include <mutex>

#include "platform/url.h"
#include "shell/updater/install.h"
#include "shell/updater/minisign.h"
#include "shell/updater/release.h"

namespace shell::updater {
namespace {

constexpr int kMaxRedirects = 10;
// Limits on the body held in memory: 1 MiB for a release document, 1 GiB for a package. A package
// is buffered whole because its signature is checked before any byte is handed on.
constexpr std::uint64_t kMaxDocumentBytes = std::uint64_t{1} << 20;
constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{1} << 30;

// Other 3xx statuses, such as 304, are not followed and reach the caller of get as the final
// answer.
bool redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Gives "404 Not Found", or the bare number when the status has no known phrase.
std::string status_text(int status) {
  auto reason = platform::http::reason_phrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// Holds its own copy of the options, so an attempt does not depend on the service staying alive.
class HttpUpdater final : public Updater {
 public:
  HttpUpdater(const UpdaterOptions& options, std::shared_ptr<platform::http::Client> client,
              std::optional<MinisignKey> key, config::SemanticVersion current)
      : options_(options), client_(std::move(client)), key_(std::move(key)), current_(std::move(current)) {}

  std::expected<std::optional<Update>, std::string> check() override {
    // Returned only when the list of endpoints is empty; otherwise the error of the last endpoint
    // tried replaces it.
    std::string last_error = "no update endpoint is configured";
    for (const auto& endpoint : options_.endpoints) {
      auto answer = check_endpoint(endpoint_for_target(endpoint, options_.target));
      // Tests the expected, not the optional inside it: an endpoint that answers "nothing newer"
      // also ends the search. Later endpoints are asked only after a failure.
      if (answer) return answer;
      last_error = std::move(answer.error());
    }
    return std::unexpected(std::move(last_error));
  }

  std::expected<std::string, std::string> download(const Update& update) override {
    // Without the built-in key nothing could be verified, so nothing is fetched either.
    if (!key_) return std::unexpected(std::string("no updater public key is configured, so no update can be verified"));
    auto response = get(update.download_url, "application/octet-stream", kMaxPackageBytes);
    if (!response) return std::unexpected("Download request failed: " + response.error());
    if (response->status < 200 || response->status > 299) {
      return std::unexpected("Download request failed with status: " + status_text(response->status));
    }
    // Checked before the signature, so a body that did not arrive properly is reported as a failed
    // download and not as a bad signature.
    if (response->body_error) return std::unexpected("Download request failed: " + *response->body_error);
    if (auto verified = verify_minisign(*key_, update.signature, response->body); !verified) {
      return std::unexpected(std::move(verified.error()));
    }
    return std::move(response->body);
  }

  // The signature is not checked again here, so `package` must be the bytes that download
  // returned.
  std::expected<void, std::string> install(const Update& /*update*/, std::string_view package) override {
    auto executable = target_executable();
    if (!executable) return std::unexpected(executable.error());
    return install_executable(*executable, package);
  }

  std::expected<void, std::string> restart(std::span<const std::string> args) override {
    // After an install the old file behind this process is replaced, yet running_executable drops
    // the kernel's deleted mark, so the path leads to the new program.
    auto executable = target_executable();
    if (!executable) return std::unexpected(executable.error());
    return exec_executable(*executable, args);
  }

 private:
  std::expected<std::optional<Update>, std::string> check_endpoint(const std::string& url) {
    auto response = get(url, "application/json", kMaxDocumentBytes);
    if (!response) return std::unexpected("update check failed: " + response.error());
    // 204 is the endpoint's way to say that nothing is offered; it has to be handled before the
    // test below, which treats everything but 200 as an error.
    if (response->status == 204) return std::nullopt;
    if (response->status != 200) {
      return std::unexpected("update check failed: the endpoint answered with status " +
                             status_text(response->status));
    }
    if (response->body_error) return std::unexpected("update check failed: " + *response->body_error);
    auto document = parse_release_document(response->body);
    if (!document) return std::unexpected(std::move(document.error()));
    auto offered = config::parse_semantic_version(document->version);
    // Equal or lower versions count as no update, not as an error: with 1.2.0 running, both 1.2.0
    // and 1.2.0-rc.1 give no value. parse_release_document has already accepted the version, so
    // the parse is not expected to fail here.
    if (!offered || version_precedence(*offered, current_) != std::strong_ordering::greater) return std::nullopt;
    Update update;
    update.version = std::move(document->version);
    // The configured text, not a form rebuilt from current_, so build metadata that the comparison
    // ignores stays visible.
    update.current_version = options_.current_version;
    update.download_url = std::move(document->url);
    update.signature = std::move(document->signature);
    update.notes = std::move(document->notes);
    update.pub_date = std::move(document->pub_date);
    return std::optional<Update>(std::move(update));
  }

  // Follows redirects itself, so that every address on the way passes secure_update_url before
  // anything is sent to it, and none leads from https back to plain http. The error is the
  // transport's text or the refusal; both name the host at most, never the path or the query.
  std::expected<platform::http::Response, std::string> get(const std::string& url, const std::string& accept,
                                                           std::uint64_t max_body) {
    std::string address = url;
    bool was_https = false;
    // The loop has no condition of its own; each pass sends at most one request and either returns
    // or moves `address` to the next hop.
    for (int redirects = 0;; ++redirects) {
      auto parsed = platform::url::parse(address);
      // `parsed` may be empty here, which is why the message falls back to "given" instead of an
      // origin.
      if (!parsed || !secure_update_url(address)) {
        return std::unexpected(fmt::format("the address {} is not https (plain http only for a loopback host)",
                                           parsed ? parsed->origin().serialize() : std::string("given")));
      }
      // secure_update_url alone would let https lead to http on a loopback host; this refuses it.
      // Since https can never be left, remembering only the previous hop is enough.
      if (was_https && parsed->scheme != "https") {
        return std::unexpected(
            fmt::format("a redirect from https to plain http ({}) is refused", parsed->origin().serialize()));
      }
      was_https = parsed->scheme == "https";
      platform::http::Request request;
      request.url = parsed->href();
      request.headers.push_back({"Accept", accept, false});
      request.max_buffered_body = max_body;
      request.stall_timeout = options_.stall_timeout;
      auto response = client_->send(request);
      if (!response) return std::unexpected(std::move(response.error().message));
      const auto location = response->header("Location");
      // A redirect status without a Location header is returned as it is; both callers then reject
      // it by its status.
      if (!redirect_status(response->status) || !location) return std::move(*response);
      // Tested after the response to request number redirects + 1, so ten redirects are followed
      // with up to eleven requests, and the eleventh redirect is the error.
      if (redirects == kMaxRedirects) return std::unexpected(fmt::format("Maximum ({}) redirects followed", kMaxRedirects));
      auto next = platform::url::parse(*location, &*parsed);
      if (!next) return std::unexpected(std::string("a redirect's address is not a URL"));
      address = next->href();
    }
  }

  // A configured path takes precedence over the running program, for install and restart alike.
  std::expected<std::filesystem::path, std::string> target_executable() const {
    if (!options_.executable.empty()) return options_.executable;
    return running_executable();
  }

  const UpdaterOptions options_;
  std::shared_ptr<platform::http::Client> client_;
  // Empty when no public key is configured: check still works, but download refuses.
  std::optional<MinisignKey> key_;
  config::SemanticVersion current_;
};

class HttpUpdaterService final : public UpdaterService {
 public:
  explicit HttpUpdaterService(UpdaterOptions options) : options_(std::move(options)) {
    // Filled in before any updater copies the options, so the endpoint placeholder is not replaced
    // by empty text.
    if (options_.target.empty()) options_.target = std::string(platform_target());
  }

  std::expected<std::shared_ptr<Updater>, std::string> updater() override {
    if (options_.endpoints.empty()) return std::unexpected(std::string("no update endpoint is configured"));
    auto current = config::parse_semantic_version(options_.current_version);
    if (!current) return std::unexpected("the running version is invalid: " + current.error());
    std::optional<MinisignKey> key;
    // A missing key is allowed, while a key that is present but malformed fails here, before any
    // request is made.
    if (!options_.pubkey.empty()) {
      auto parsed = parse_minisign_key(options_.pubkey);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      key = *parsed;
    }
    // client() runs before the constructor copies options_, so the copy reads options_.client only
    // after it has been set; it is not written again after that.
    return std::shared_ptr<Updater>(std::make_shared<HttpUpdater>(options_, client(), std::move(key), *current));
  }

 private:
  // Makes the client on first use and keeps it for later updaters; one supplied in the options is
  // used unchanged. The lock keeps two threads from each making one.
  std::shared_ptr<platform::http::Client> client() {
    std::lock_guard lock(mu_);
    if (!options_.client) {
      options_.client = platform::http::make_curl_http_client(platform::http::ClientSettings{
          .user_agent = "korvi-updater/" + options_.current_version, .connect_timeout = options_.connect_timeout});
    }
    return options_.client;
  }

  std::mutex mu_;
  UpdaterOptions options_;  // client guarded by mu_; the rest fixed after construction
};

}  // namespace

std::shared_ptr<UpdaterService> make_updater_service(UpdaterOptions options) {
  return std::make_shared<HttpUpdaterService>(std::move(options));
}

}  // namespace shell::updater

namespace shell {

// Only these three settings come from the built-in configuration; the other fields start from the
// defaults of UpdaterOptions. Bad values are not reported here but when updater() is called.
std::shared_ptr<UpdaterService> make_updater_service(const config::BuiltInConfig& config) {
  updater::UpdaterOptions options;
  options.endpoints = config.plugin_settings.updater.endpoints;
  options.pubkey = config.plugin_settings.updater.pubkey;
  options.current_version = config.version;
  return updater::make_updater_service(std::move(options));
}

}  // namespace shell
