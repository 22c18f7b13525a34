// What the X server says about a top-level window, read without any toolkit.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zirv::test {

struct XWindowFacts {
    int depth = 0;
    std::vector<std::string> net_wm_state;
    bool has_input_hint = false;
    bool input = true;
    bool has_decorations_hint = false;
    unsigned long decorations = 1;
    int input_rectangles = -1;  // ShapeInput rectangles; 0 = clicks pass through
    bool has_min_size = false;
    int min_width = 0, min_height = 0;
};

// Finds the window by its title (WM_NAME); nullopt when there is none.
std::optional<XWindowFacts> x_window_facts(const std::string& title);
// The alpha of one pixel of the window's own contents; -1 when it cannot be read.
int x_window_alpha_at(const std::string& title, int x, int y);

}  // namespace zirv::test
