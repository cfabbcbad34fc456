// The package reader: any file handed to it as a ZIP archive is read or refused without a crash, and
// every entry it names lands inside the install folder.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "client/install.h"
#include "client/zip_reader.h"
#include "fuzz_support.h"
#include "install_root.h"

namespace {

namespace fs = std::filesystem;

// The reader takes a path, so each input goes through one scratch file of this process.
const fs::path& scratch_file() {
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / ("valdren-zip-fuzz-" + std::to_string(::getpid()) + ".zip");
    std::atexit([] {
      std::error_code ec;
      fs::remove(scratch_file(), ec);
    });
    return p;
  }();
  return path;
}

// Enough to reach the CRC check of ordinary entries; a deflate bomb would only cost time.
constexpr std::size_t kReadBudget = 1 << 20;
constexpr std::uint64_t kEntryBudget = 4096;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  valdren::fuzz::check_stays_under_itself();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace valdren;
  {
    std::ofstream out(scratch_file(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) return -1;
  }
  auto archive = client::ZipReader::open(scratch_file());
  if (!archive) {
    FUZZ_CHECK(!archive.error().empty());
    return 0;
  }
  std::vector<char> buffer(64 * 1024);
  std::size_t budget = kReadBudget;
  const std::uint64_t n = std::min(archive->size(), kEntryBudget);
  for (std::uint64_t i = 0; i < n; ++i) {
    std::string name = archive->name(i);
    (void)archive->unix_permissions(i);
    if (!archive->name_has_nul(i)) {
      client::EntryTarget where = client::entry_target(fuzz::install_root(), name);
      if (where.kind != client::EntryTarget::Kind::skip)
        FUZZ_CHECK(fuzz::stays_under(fuzz::install_root(), where.target));
    }
    auto entry = archive->open_entry(i);
    if (!entry) {
      FUZZ_CHECK(!entry.error().empty());
      continue;
    }
    while (budget > 0) {
      auto got = entry->read(buffer.data(), std::min(buffer.size(), budget));
      if (!got) {
        FUZZ_CHECK(!got.error().empty());
        break;
      }
      FUZZ_CHECK(*got <= buffer.size());
      if (*got == 0) break;
      budget -= *got;
    }
  }
  // Out-of-range indexes come from nowhere in the launcher, but they must still not read wild.
  (void)archive->name_has_nul(archive->size());
  return 0;
}
