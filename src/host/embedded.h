#pragma once
// What the build links into the launcher: the page and the icons, each a ZIP archive.
#include <cstddef>
#include <span>

namespace valdren::host {

std::span<const std::byte> embedded_page();
std::span<const std::byte> embedded_icons();

}  // namespace valdren::host
