#include "shell/drawn_area.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace zirv::shell {

Result<std::optional<DrawnArea>> parse_drawn_area(std::string_view json, double window_width, double window_height) {
    // The parser would take a NUL byte for the end of the text; JSON text holds none.
    if (json.find('\0') != std::string_view::npos) return err("the drawn area is not JSON");
    const auto v = nlohmann::json::parse(json, nullptr, false);
    if (v.is_discarded()) return err("the drawn area is not JSON");
    if (v.is_null()) return std::optional<DrawnArea>{};
    if (!v.is_object()) return err("the drawn area is neither null nor an object");
    DrawnArea a;
    for (auto [key, field] : {std::pair{"x", &a.x}, std::pair{"y", &a.y}, std::pair{"width", &a.width},
                              std::pair{"height", &a.height}, std::pair{"radius", &a.radius}}) {
        auto it = v.find(key);
        if (it == v.end() || !it->is_number() || !std::isfinite(it->get<double>()))
            return err(std::string("the drawn area's `") + key + "` is not a finite number");
        *field = it->get<double>();
    }
    if (a.width <= 0 || a.height <= 0) return std::optional<DrawnArea>{};
    // Cut to the window before anything becomes a pixel index: the edges of an area far outside
    // it would not fit an int, and a tall one would be walked row by row on the GTK thread. Each
    // sum of two finite numbers is finite or infinite, never NaN, so the clamps always hold.
    const double w = std::max(window_width, 0.0), h = std::max(window_height, 0.0);
    const double left = std::clamp(a.x, 0.0, w), right = std::clamp(a.x + a.width, 0.0, w);
    const double top = std::clamp(a.y, 0.0, h), bottom = std::clamp(a.y + a.height, 0.0, h);
    if (right <= left || bottom <= top) return std::optional<DrawnArea>{};
    a.x = left;
    a.width = right - left;
    a.y = top;
    a.height = bottom - top;
    return std::optional<DrawnArea>{a};
}

std::vector<PixelRect> drawn_pixels(const DrawnArea& area) {
    std::vector<PixelRect> out;
    if (!(area.width > 0) || !(area.height > 0)) return out;
    const double r = std::clamp(area.radius, 0.0, std::min(area.width, area.height) / 2);
    const double left = area.x, right = area.x + area.width;
    const double top = area.y, bottom = area.y + area.height;
    // Rows and columns whose pixel centres (i + 0.5) lie within the rectangle.
    const int row_first = int(std::ceil(top - 0.5)), row_end = int(std::ceil(bottom - 0.5));
    for (int row = row_first; row < row_end; ++row) {
        const double cy = row + 0.5;
        // How far the rounded corners pull this row's ends in.
        double inset = 0;
        const double dy = std::max({top + r - cy, cy - (bottom - r), 0.0});
        if (r > 0 && dy > 0) inset = r - std::sqrt(std::max(r * r - dy * dy, 0.0));
        const int x0 = int(std::ceil(left + inset - 0.5));
        const int x1 = int(std::ceil(right - inset - 0.5));  // one past the last column
        if (x1 <= x0) continue;
        if (!out.empty()) {
            PixelRect& last = out.back();
            if (last.x == x0 && last.width == x1 - x0 && last.y + last.height == row) {
                ++last.height;
                continue;
            }
        }
        out.push_back({x0, row, x1 - x0, 1});
    }
    return out;
}

}  // namespace zirv::shell
