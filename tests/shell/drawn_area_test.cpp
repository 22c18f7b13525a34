#include "shell/drawn_area.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

using namespace zirv::shell;

namespace {

// Whether the point lies inside the rectangle with rounded corners (the radius clamped to half
// the shorter side, as a page's border-radius is).
bool inside(const DrawnArea& a, double px, double py) {
    const double r = std::clamp(a.radius, 0.0, std::min(a.width, a.height) / 2);
    if (px < a.x || px > a.x + a.width || py < a.y || py > a.y + a.height) return false;
    const double cx = std::clamp(px, a.x + r, a.x + a.width - r);
    const double cy = std::clamp(py, a.y + r, a.y + a.height - r);
    return (px - cx) * (px - cx) + (py - cy) * (py - cy) <= r * r;
}

std::set<std::pair<int, int>> pixels_of(const std::vector<PixelRect>& bands) {
    std::set<std::pair<int, int>> out;
    for (const PixelRect& b : bands)
        for (int j = b.y; j < b.y + b.height; ++j)
            for (int i = b.x; i < b.x + b.width; ++i) EXPECT_TRUE(out.insert({i, j}).second) << "pixel twice " << i << "," << j;
    return out;
}

}  // namespace

TEST(DrawnArea, KeepsExactlyThePixelsWhoseCentresAreInside) {
    const DrawnArea cases[] = {
        {0, 0, 120, 30, 999},   // the HUD's pill: the radius is half its height
        {0, 0, 120, 30, 15},
        {0, 0, 120, 30, 0},     // square corners
        {0, 0, 240, 60, 30},    // the pill at twice the size
        {2.5, 1.25, 40.5, 17.75, 6},
        {0, 0, 30, 30, 15},     // a circle
        {-3, -2, 10, 8, 2},     // partly off the window: the shape is clipped by the window anyway
    };
    for (const DrawnArea& a : cases) {
        SCOPED_TRACE(testing::Message() << a.x << "," << a.y << " " << a.width << "x" << a.height << " r" << a.radius);
        const auto got = pixels_of(drawn_pixels(a));
        std::set<std::pair<int, int>> want;
        for (int j = int(std::floor(a.y)) - 1; j <= int(std::ceil(a.y + a.height)); ++j)
            for (int i = int(std::floor(a.x)) - 1; i <= int(std::ceil(a.x + a.width)); ++i)
                if (inside(a, i + 0.5, j + 0.5)) want.insert({i, j});
        EXPECT_EQ(got, want);
    }
}

TEST(DrawnArea, ThePillLeavesItsCornersOutAndMergesItsStraightMiddle) {
    const auto bands = drawn_pixels({0, 0, 120, 30, 999});
    const auto px = pixels_of(bands);
    for (auto corner : {std::pair{0, 0}, {119, 0}, {0, 29}, {119, 29}, {5, 2}, {114, 27}})
        EXPECT_FALSE(px.count(corner)) << corner.first << "," << corner.second;
    for (auto in : {std::pair{60, 0}, {60, 29}, {0, 15}, {119, 14}, {15, 15}}) EXPECT_TRUE(px.count(in)) << in.first << "," << in.second;
    // Left and right, top and bottom mirror each other.
    for (auto [i, j] : px) {
        EXPECT_TRUE(px.count({119 - i, j}));
        EXPECT_TRUE(px.count({i, 29 - j}));
    }
    EXPECT_LT(bands.size(), 30u) << "rows with the same span are one band";
    EXPECT_EQ(drawn_pixels({0, 0, 120, 30, 0}), (std::vector<PixelRect>{{0, 0, 120, 30}}));
}

TEST(DrawnArea, NothingForAnAreaWithoutPixels) {
    EXPECT_TRUE(drawn_pixels({0, 0, 0, 30, 0}).empty());
    EXPECT_TRUE(drawn_pixels({0, 0, 120, -1, 0}).empty());
    EXPECT_TRUE(drawn_pixels({0, 0, 0.4, 0.4, 0}).empty()) << "no pixel centre inside";
}

TEST(DrawnArea, ReadsThePagesReport) {
    auto pill = parse_drawn_area(R"({"x":0,"y":0,"width":120,"height":30,"radius":15})", 120, 30);
    ASSERT_TRUE(pill.ok()) << pill.error();
    ASSERT_TRUE(pill->has_value());
    EXPECT_EQ(**pill, (DrawnArea{0, 0, 120, 30, 15}));

    for (const char* nothing : {"null", R"({"x":0,"y":0,"width":0,"height":30,"radius":0})",
                                R"({"x":5,"y":5,"width":10,"height":-4,"radius":0})"}) {
        auto r = parse_drawn_area(nothing, 120, 30);
        ASSERT_TRUE(r.ok()) << nothing;
        EXPECT_FALSE(r->has_value()) << nothing;
    }
    const std::string bad_reports[] = {
        "", "{", "[]", "7", R"("pill")", R"({"x":0,"y":0,"width":120,"height":30})",
        R"({"x":0,"y":"0","width":120,"height":30,"radius":1})",
        R"({"x":1e999,"y":0,"width":120,"height":30,"radius":1})",
        // Read whole: nothing after a NUL byte goes unread.
        std::string("null") + '\0' + "garbage", std::string("null") + '\0',
    };
    for (const std::string& bad : bad_reports)
        EXPECT_FALSE(parse_drawn_area(bad, 120, 30).ok()) << bad;
}

// Whatever numbers the page sends, the area becomes pixels of the window: no edge is converted to
// an int outside the window's range, and no more rows are walked than the window has.
TEST(DrawnArea, AReportIsCutToTheWindow) {
    struct Case {
        const char* json;
        std::optional<DrawnArea> want;  // after the cut to a 120 x 30 window
    };
    const Case cases[] = {
        {R"({"x":1e10,"y":0,"width":120,"height":30,"radius":15})", std::nullopt},
        {R"({"x":-1e10,"y":0,"width":120,"height":30,"radius":15})", std::nullopt},
        {R"({"x":-1e10,"y":0,"width":2e10,"height":30,"radius":0})", DrawnArea{0, 0, 120, 30, 0}},
        {R"({"x":0,"y":0,"width":120,"height":3e9,"radius":0})", DrawnArea{0, 0, 120, 30, 0}},
        {R"({"x":0,"y":-3e9,"width":120,"height":3e9,"radius":0})", std::nullopt},
        {R"({"x":0,"y":-3e9,"width":120,"height":6e9,"radius":15})", DrawnArea{0, 0, 120, 30, 15}},
        {R"({"x":0,"y":0,"width":120,"height":99999999.5,"radius":15})", DrawnArea{0, 0, 120, 30, 15}},
        {R"({"x":0,"y":0,"width":1.7e308,"height":1.7e308,"radius":1.7e308})", DrawnArea{0, 0, 120, 30, 1.7e308}},
        {R"({"x":1.7e308,"y":1.7e308,"width":1.7e308,"height":1.7e308,"radius":0})", std::nullopt},
        {R"({"x":-1.7e308,"y":-1.7e308,"width":1.7e308,"height":1.7e308,"radius":0})", std::nullopt},
        {R"({"x":-5,"y":-5,"width":20,"height":10,"radius":-3})", DrawnArea{0, 0, 15, 5, -3}},
        {R"({"x":100,"y":20,"width":50,"height":50,"radius":2})", DrawnArea{100, 20, 20, 10, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const auto area = parse_drawn_area(c.json, 120, 30);
        ASSERT_TRUE(area.ok()) << area.error();
        EXPECT_EQ(*area, c.want);
        if (!area->has_value()) continue;
        for (const PixelRect& band : drawn_pixels(**area)) {
            EXPECT_GE(band.x, 0);
            EXPECT_GE(band.y, 0);
            EXPECT_LE(band.x + band.width, 120);
            EXPECT_LE(band.y + band.height, 30);
        }
    }
    // A window not yet sized holds nothing.
    const auto none = parse_drawn_area(R"({"x":0,"y":0,"width":120,"height":30,"radius":15})", 0, 0);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
}
