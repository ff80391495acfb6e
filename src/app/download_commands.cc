// The rows of the commands that save files from the page into the Downloads folder. office_download
// reads its arguments here and then fetches and saves on the async run time, in a lane of its own,
// answering from there.
#include <cstdint>
#include <string>
#include <vector>

#include "app/args.h"
#include "app/commands.h"
#include "download/save.h"
#include "shell/async.h"

namespace app {
namespace {

void save_downloaded_bytes(shell::InvokeRequest& call) {
  if (!call.app) return call.responder.reject(shell::state_not_registered("app", call.command));
  auto args = Args::of(call);
  auto filename = args.read<std::string>("filename");
  if (!filename) return call.responder.reject(filename.error());
  auto bytes = args.read<std::vector<std::uint8_t>>("bytes");
  if (!bytes) return call.responder.reject(bytes.error());
  answer_null(call.responder, download::save_downloaded_bytes(*call.app, *filename, *bytes));
}

static_assert(download::kOfficeDownloadsAtOnce < shell::async::kWorkers / 2,
              "office downloads must leave most of the run time's workers to the rest");

shell::async::Lane& office_downloads() {
  static shell::async::Lane lane(download::kOfficeDownloadsAtOnce);
  return lane;
}

void office_download(shell::InvokeRequest& call) {
  if (!call.app) return call.responder.reject(shell::state_not_registered("app", call.command));
  auto args = Args::of(call);
  auto url = args.read<std::string>("url");
  if (!url) return call.responder.reject(url.error());
  auto filename = args.read<std::string>("filename");
  if (!filename) return call.responder.reject(filename.error());
  office_downloads().spawn([app = call.app, responder = call.responder, url = std::move(*url),
                            filename = std::move(*filename)] {
    auto client = download::make_office_client();
    answer_null(responder, download::office_download(*app, url, filename, *client));
  });
}

constexpr CommandEntry kCommands[] = {
    {"save_downloaded_bytes", save_downloaded_bytes},
    {"office_download", office_download},
};

}  // namespace

std::span<const CommandEntry> download_commands() { return kCommands; }

}  // namespace app
