// What a transparent window's page draws, as the page reports it: one rectangle with rounded
// corners (in the page's CSS pixels, which are the window's logical pixels), or nothing. Without
// a compositing manager a transparent window's clear pixels show black, so such a window is cut
// to this area and taken off the screen while its page draws nothing.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace zirv::shell {

struct DrawnArea {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double radius = 0;  // of every corner
    bool operator==(const DrawnArea&) const = default;
};

struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const PixelRect&) const = default;
};

// The page's report: JSON null (nothing drawn) or {"x", "y", "width", "height", "radius"}, all
// finite numbers. The area is cut to the window (`window_width` x `window_height` from 0, 0):
// nothing outside it can be shown, and a page's numbers, however large, then turn into pixel
// rows and columns the window has. An area without pixels in the window counts as nothing drawn.
Result<std::optional<DrawnArea>> parse_drawn_area(std::string_view json, double window_width, double window_height);

// The whole pixels whose centres lie inside the area, as horizontal bands (rows with the same
// span merged). A pixel whose centre is outside is left out even where the page's anti-aliased
// edge covers part of it: a partly covered pixel kept in would show black around the edge.
std::vector<PixelRect> drawn_pixels(const DrawnArea& area);

}  // namespace zirv::shell
