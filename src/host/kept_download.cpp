#include "host/kept_download.h"

#include <filesystem>
#include <system_error>

#include "client/markers.h"
#include "client/package_download.h"
#include "command/args.h"
#include "platform/platform.h"

namespace valdren::host {

namespace fs = std::filesystem;

Answer kept_download(const Json& args, CommandContext& ctx) {
  auto folder = client::usable_folder(Args(ctx, args).optional_any("clientDir"));
  if (!folder) return Json(nullptr);
  const fs::path root = platform::path_from_utf8(*folder);
  auto record = client::read_download_record(root / client::kDownloadRecord);
  // The run goes on only from a part it can ask the server about, and never through a link.
  if (!record || record->validator.empty() || record->size == 0) return Json(nullptr);
  std::error_code ec;
  const fs::path package = root / client::kDownloadFile;
  if (!fs::is_regular_file(fs::symlink_status(package, ec)) || ec) return Json(nullptr);
  const auto length = fs::file_size(package, ec);
  if (ec || length == 0 || length >= record->size) return Json(nullptr);
  return Json{{"downloaded", length}, {"total", record->size}, {"version", record->version}};
}

}  // namespace valdren::host
