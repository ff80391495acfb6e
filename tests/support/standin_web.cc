/*
 * Answers the HTTP requests of a pretend web application for tests, from HTML files on disk and
 * fixed replies. answer() is the entry point: service_options() hands it to the fake service as a
 * callback, and it tries a test's own pages first, then its fixed paths, and ends in a 404. What
 * requests leave behind (uploads, reports, the count of update checks) is kept under mu_ and read
 * by the test as copies. A report also wakes wait_report(), which blocks on the condition
 * variable. Call service_options() first, then attach() with the service made from it, and only
 * then send requests.
 */
#include "support/standin_web.h"

#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "platform/json.h"
#include "support/temp_home.h"

namespace test_support {
namespace {

namespace json = platform::json;

WebAnswer json_answer(int status, std::string body) {
  return WebAnswer{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

std::string error_json(std::string_view message) {
  json::Writer w;
  w.begin_object();
  w.member("message", std::string(message));
  w.end_object();
  return w.take();
}

// Each input character is handled once into a new string, so the ampersand of an inserted entity
// is not itself escaped again.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains the marker cannot
  // keep the loop running.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// One part of a multipart/form-data body.
struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::string value;
};

std::optional<std::string> disposition_param(std::string_view headers, std::string_view param) {
  const std::string key = fmt::format("{}=\"", param);
  for (std::size_t at = headers.find(key); at != std::string_view::npos; at = headers.find(key, at + 1)) {
    // "name=" must not be the tail of "filename=".
    if (at > 0 && headers[at - 1] != ' ' && headers[at - 1] != ';') continue;
    const auto start = at + key.size();
    const auto end = headers.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(headers.substr(start, end - start));
  }
  return std::nullopt;
}

std::vector<Part> multipart_parts(std::string_view content_type, std::string_view body) {
  std::vector<Part> parts;
  const auto b = content_type.find("boundary=");
  if (b == std::string_view::npos) return parts;
  std::string boundary = "--" + std::string(content_type.substr(b + 9));
  // A quoted boundary loses its quotes: --"abc" has 7 characters, so substr(3, 3) takes out abc
  // and the dashes are put back in front.
  if (boundary.size() > 2 && boundary[2] == '"') boundary = "--" + boundary.substr(3, boundary.size() - 4);
  for (std::size_t at = body.find(boundary); at != std::string_view::npos;) {
    const auto start = at + boundary.size();
    // Two dashes right after the boundary mark the end of the whole body, not another part.
    if (body.substr(start, 2) == "--") break;
    const auto head_end = body.find("\r\n\r\n", start);
    const auto next = body.find("\r\n" + boundary, start);
    // Stops at a part that is cut short. A blank line found beyond the next boundary belongs to a
    // later part, so this one has no end to its headers. Parts read before it are still returned.
    if (head_end == std::string_view::npos || next == std::string_view::npos || head_end > next) break;
    const std::string_view headers = body.substr(start, head_end - start);
    Part part;
    part.name = disposition_param(headers, "name").value_or("");
    part.filename = disposition_param(headers, "filename");
    // Skips the 4 bytes of the blank line: with head_end 60 and next 75 the value is the 11 bytes
    // from 64 on.
    part.value = std::string(body.substr(head_end + 4, next - head_end - 4));
    parts.push_back(std::move(part));
    // Steps over the line break only, so that `at` stands on the dashes of the next boundary, as
    // it did after the first find.
    at = next + 2;
  }
  return parts;
}

}  // namespace

StandinWeb::StandinWeb(std::filesystem::path pages_dir) : pages_dir_(std::move(pages_dir)) {}

FakeSyncService::Options StandinWeb::service_options(std::uint16_t port, std::string token) {
  FakeSyncService::Options options;
  options.token = std::move(token);
  options.api_port = port;
  // The callback keeps a bare `this`, so this object has to stay alive and in place for as long as
  // the service may call it.
  options.web = [this](const WebRequest& request) { return answer(request); };
  return options;
}

// A plain write without mu_, and answer() reads the pointer without it too; that is why it has to
// happen before requests arrive.
void StandinWeb::attach(FakeSyncService& service) { service_ = &service; }

void StandinWeb::add_page(std::string path, std::string html) {
  std::lock_guard lock(mu_);
  pages_[std::move(path)] = std::move(html);
}

std::vector<StandinWeb::Upload> StandinWeb::uploads() const {
  std::lock_guard lock(mu_);
  return uploads_;
}

std::optional<std::string> StandinWeb::wait_report(const std::string& name, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The condition is tested before the first wait, so a report that came in earlier is returned at
  // once. Nullopt means the time ran out.
  if (!reported_.wait_for(lock, timeout, [&] { return reports_.contains(name); })) return std::nullopt;
  return reports_.find(name)->second;
}

int StandinWeb::update_checks() const {
  std::lock_guard lock(mu_);
  return update_checks_;
}

WebAnswer StandinWeb::page(const std::string& file, const std::string& title) {
  std::string html = read_text(pages_dir_ / file);
  if (html.empty()) return WebAnswer{500, {{"Content-Type", "text/plain"}}, "stand-in page missing: " + file};
  // The title goes in last, so a marker that appears in a requested path is not replaced by the
  // token.
  replace_all(html, "@CSRF@", kCsrfToken);
  replace_all(html, "@TITLE@", html_escape(title));
  return WebAnswer{200, {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}}, html};
}

std::optional<WebAnswer> StandinWeb::answer(const WebRequest& r) {
  if (r.method == "GET") {
    // The lock ends with this block. The branches below take mu_ again, and a std::mutex must not
    // be locked twice by one thread.
    std::lock_guard lock(mu_);
    auto it = pages_.find(r.path);
    if (it != pages_.end()) return WebAnswer{200, {{"Content-Type", "text/html; charset=utf-8"}}, it->second};
  }
  if (r.method == "GET" && (r.path == "/" || r.path.empty())) return WebAnswer{302, {{"Location", "/home"}}, ""};
  if (r.method == "GET" && r.path == "/home") return page("home.html", "Korvi");
  if (r.method == "GET" && (r.path == "/documents" || r.path.starts_with("/documents/"))) {
    return page("document.html", r.path);
  }
  if (r.method == "POST" && r.path == "/documents/files/office/local") {
    // A request without the header compares unequal as well, so it gets the same 419.
    if (r.header("X-CSRF-TOKEN") != std::string(kCsrfToken)) return json_answer(419, error_json("CSRF token mismatch."));
    Upload upload;
    bool has_file = false;
    for (auto& part : multipart_parts(r.header("Content-Type").value_or(""), r.body)) {
      // The field counts as a file only if it came with a filename; a plain text field called
      // "file" still ends in the 422 below.
      if (part.name == "file" && part.filename) {
        has_file = true;
        upload.content = std::move(part.value);
      } else if (part.name == "name") {
        upload.name = std::move(part.value);
      } else if (part.name == "file_id") {
        upload.file_id = std::move(part.value);
      }
    }
    if (!has_file) return json_answer(422, error_json("No file was sent."));
    if (upload.name.ends_with(".locked")) {
      json::Writer w;
      w.begin_object();
      w.member("message", fmt::format("{} is locked: connect your storage first.", upload.name));
      w.member("connect_url", std::string("/documents/sync"));
      w.end_object();
      return json_answer(409, w.take());
    }
    std::int64_t id = 0;
    if (upload.file_id) {
      const auto& text = *upload.file_id;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
      // The number has to use up the whole text: "42" is taken, while "42x" and an empty file_id
      // are refused before anything is stored.
      if (ec != std::errc{} || end != text.data() + text.size()) return json_answer(422, error_json("Invalid file_id."));
    }
    {
      std::lock_guard lock(mu_);
      // Only a new document draws from the counter (1000, then 1001); an upload that names its
      // file_id is answered with that same id.
      if (!upload.file_id) id = next_file_id_++;
      uploads_.push_back(upload);
    }
    json::Writer w;
    w.begin_object();
    w.key("file");
    w.begin_object();
    w.key("id");
    w.value(json::Value(id));
    w.member("name", upload.name);
    w.end_object();
    w.member("open_url", fmt::format("/documents/files/{}", id));
    w.end_object();
    return json_answer(200, w.take());
  }
  // Until attach() has been called this branch is passed over and the path ends in the 404.
  if (r.method == "GET" && r.path == "/standin/enable-config" && service_) {
    json::Writer w;
    w.begin_object();
    w.member("token", service_->token());
    w.member("api_base", service_->api_base());
    w.member("device_id", std::int64_t{1});
    w.member("workspace_id", std::int64_t{1});
    w.member("workspace_name", std::string(kWorkspaceName));
    w.member("user_id", std::int64_t{1});
    w.member("user_name", std::string(kUserName));
    w.end_object();
    return json_answer(200, w.take());
  }
  if (r.method == "GET" && r.path == "/standin/files/hello.txt") {
    return WebAnswer{200,
                     {{"Content-Type", "text/plain; charset=utf-8"},
                      {"Content-Disposition", "attachment; filename=\"hello.txt\""}},
                     "Hello from the stand-in service.\n"};
  }
  if (r.method == "GET" && r.path.starts_with("/downloads/desktop-update-") && r.path.ends_with(".json")) {
    std::lock_guard lock(mu_);
    ++update_checks_;
    return WebAnswer{204, {}, ""};
  }
  if (r.method == "POST" && r.path == "/standin/report") {
    auto report = json::parse(r.body);
    const json::Value* name = report ? report->find("name") : nullptr;
    const json::Value* value = report ? report->find("value") : nullptr;
    // A body that is not JSON, or has no string as its name, is dropped but still answered with
    // 204. A missing value is stored as null.
    if (name && name->as_string()) {
      std::lock_guard lock(mu_);
      json::Writer w;
      if (value) {
        w.value(*value);
      } else {
        w.null();
      }
      reports_.emplace(*name->as_string(), w.take());
      reported_.notify_all();
    }
    return WebAnswer{204, {}, ""};
  }
  return WebAnswer{404, {{"Content-Type", "text/plain"}}, "Not found."};
}

}  // namespace test_support
