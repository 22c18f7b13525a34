/*
 * Works out where the HUD strip goes and how its window is built. hud_position_on picks the area,
 * hud_position places the strip inside it, and saturating_i32 turns each result into a pixel
 * coordinate.
 */
#include "app/hud.h"

#include <cmath>
#include <limits>

namespace zirv {

int32_t saturating_i32(double value) {
    // Tested first: NaN fails both range checks below and would reach the cast, which is undefined
    // for it.
    if (std::isnan(value)) return 0;
    constexpr double lo = std::numeric_limits<int32_t>::min();
    constexpr double hi = std::numeric_limits<int32_t>::max();
    if (value <= lo) return std::numeric_limits<int32_t>::min();
    if (value >= hi) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(value);  // truncates toward zero
}

shell::PhysicalPosition hud_position(double width, double height, double scale) {
    // On 1920 x 1080 at scale 1.5: x = (1920 - 180) / 2 = 870, y = 1080 - 45 - 135 = 900.
    double x = (width - kHudWidth * scale) / 2;
    double y = height - kHudHeight * scale - kHudBottomGap * scale;
    return {saturating_i32(x), saturating_i32(y)};
}

shell::PhysicalPosition hud_position_on(const shell::Monitor& monitor) {
    const bool has_work_area = monitor.work_size.width > 0 && monitor.work_size.height > 0;
    const shell::PhysicalPosition origin = has_work_area ? monitor.work_position : monitor.position;
    const shell::PhysicalSize size = has_work_area ? monitor.work_size : monitor.size;
    const shell::PhysicalPosition within = hud_position(size.width, size.height, monitor.scale_factor);
    // Added as doubles, so a sum beyond the range clamps instead of overflowing.
    return {saturating_i32(double(origin.x) + within.x), saturating_i32(double(origin.y) + within.y)};
}

shell::WindowConfig hud_window_config() {
    shell::WindowConfig c;
    c.label = "hud";
    c.url = "index.html#hud";
    c.title = "ZIRV HUD";
    c.width = kHudWidth;
    c.height = kHudHeight;
    c.resizable = false;
    c.decorations = false;
    c.shadow = false;
    c.transparent = true;
    c.cut_to_drawn_area = true;
    c.always_on_top = true;
    c.skip_taskbar = true;
    c.focused = false;
    c.visible = true;
    return c;
}

}  // namespace zirv
