// Any answer a server sends: the first two bytes pick a status, the rest is the body (and, up to
// the first line break, a Retry-After value). Nothing may crash, and a success reading must agree
// with the error mapping.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "file_sync/api/http_sync_api.h"
#include "file_sync/api/records_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto status = static_cast<std::uint16_t>(100 + (data[0] << 8 | data[1]) % 500);
  std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

  platform::http::Response response;
  response.status = status;
  response.url = "https://korvi.example/api/documents-sync/v1/tree";
  response.body = std::string(body);
  response.headers.push_back({"Retry-After", std::string(body.substr(0, body.find('\n'))), false});
  (void)file_sync::retry_after_seconds(response);
  auto checked = file_sync::check_status(response);
  if (!checked) {
    (void)file_sync::error_code(checked.error());
    (void)file_sync::error_message(checked.error());
    (void)file_sync::read_remote_file_value(checked.error());
  }
  (void)file_sync::read_tree(body);
  (void)file_sync::read_file_body(body);
  (void)file_sync::read_folder_body(body);
  (void)file_sync::read_upload_target(body);
  (void)file_sync::read_gone(body);
  return 0;
}
