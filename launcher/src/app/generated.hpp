// Data generated at build time and compiled into the launcher: the page files (tools/embed)
// and the icons (tools/icons).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "mg/shell/embedded_assets.hpp"

namespace mg::launcher {

shell::EmbeddedAssetTable embedded_asset_table();

// The square sizes the icon is drawn at, and its PNG at one of them (empty for another size).
std::vector<int> icon_sizes();
std::span<const std::uint8_t> icon_png(int size);

}  // namespace mg::launcher
