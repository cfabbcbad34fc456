// Archive entry names to install targets: whatever the name, the target is the root or below it.
#include <cstdint>
#include <filesystem>

#include "client/install.h"
#include "fuzz_support.h"
#include "install_root.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  valdren::fuzz::check_stays_under_itself();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace valdren;
  std::string_view name = fuzz::as_text(data, size);
  client::EntryTarget where = client::entry_target(fuzz::install_root(), name);
  if (where.kind == client::EntryTarget::Kind::skip) return 0;
  FUZZ_CHECK(fuzz::stays_under(fuzz::install_root(), where.target));
  return 0;
}
