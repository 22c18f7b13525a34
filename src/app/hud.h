// The HUD window: a small click-through strip at the bottom centre of the primary monitor.
#pragma once

#include <cstdint>

#include "shell/framework.h"

namespace zirv {

inline constexpr double kHudWidth = 120;
inline constexpr double kHudHeight = 30;
inline constexpr double kHudBottomGap = 90;

// Truncates toward zero; beyond the range gives the nearest limit, NaN gives 0.
int32_t saturating_i32(double value);

// Where the HUD goes on a monitor of `width` x `height` physical pixels at `scale`: centred
// horizontally, its bottom edge 90 logical pixels above the monitor's bottom. The monitor's own
// desktop position is not added.
shell::PhysicalPosition hud_position(double width, double height, double scale);

// Where the HUD goes on `monitor`: the placement above within the monitor's work area (the
// whole monitor when it reports none), moved to where that area lies on the desktop.
shell::PhysicalPosition hud_position_on(const shell::Monitor& monitor);

// The HUD window's attributes.
shell::WindowConfig hud_window_config();

}  // namespace zirv
