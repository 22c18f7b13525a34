#include "shell/drawn_area.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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
    auto pill = parse_drawn_area(R"({"x":0,"y":0,"width":120,"height":30,"radius":15})");
    ASSERT_TRUE(pill.ok()) << pill.error();
    ASSERT_TRUE(pill->has_value());
    EXPECT_EQ(**pill, (DrawnArea{0, 0, 120, 30, 15}));

    for (const char* nothing : {"null", R"({"x":0,"y":0,"width":0,"height":30,"radius":0})",
                                R"({"x":5,"y":5,"width":10,"height":-4,"radius":0})"}) {
        auto r = parse_drawn_area(nothing);
        ASSERT_TRUE(r.ok()) << nothing;
        EXPECT_FALSE(r->has_value()) << nothing;
    }
    for (const char* bad : {"", "{", "[]", "7", R"("pill")", R"({"x":0,"y":0,"width":120,"height":30})",
                            R"({"x":0,"y":"0","width":120,"height":30,"radius":1})",
                            R"({"x":1e999,"y":0,"width":120,"height":30,"radius":1})"})
        EXPECT_FALSE(parse_drawn_area(bad).ok()) << bad;
}
