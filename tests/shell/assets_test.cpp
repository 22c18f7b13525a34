/*
 * Checks the path from the built page files to what a window is served: the table that stores
 * files compressed, the compression itself, the content types, and the table embedded in the
 * program compared with dist/ on disk. The icon tests read icon.ico from the source tree and hold
 * its first image against the embedded one, then decode that to pixels. Both comparisons with the
 * source tree need ZIRV_SOURCE_DIR to point at it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "shell/app_config.h"
#include "shell/assets.h"
#include "shell/png.h"

namespace fs = std::filesystem;
using namespace zirv::shell;

namespace {

// Holds each byte value once, NUL and bytes that are not valid UTF-8 included, so text handling
// anywhere on the way would change the content.
std::string all_bytes() {
    std::string s;
    for (int i = 0; i < 256; ++i) s += char(i);
    return s;
}

// Gives an empty string when the file can't be opened; the callers notice through the comparison
// or size check that follows.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(AssetTable, LooksUpExactPathsAndDecompressesByteForByte) {
    AssetTable t;
    t.add_file("/index.html", "<!doctype html><div id=\"root\"></div>");
    t.add_file("/assets/bin.dat", all_bytes());
    t.add_file("/assets/empty.txt", "");

    EXPECT_EQ(*t.load("/assets/bin.dat"), all_bytes());
    // An empty file is a successful load of nothing, unlike the missing paths below, which are
    // errors.
    EXPECT_EQ(*t.load("/assets/empty.txt"), "");
    EXPECT_NE(t.find("/index.html")->brotli, "<!doctype html><div id=\"root\"></div>");  // stored compressed

    for (const char* miss : {"index.html", "/INDEX.HTML", "/index.html/", "/index.htm", "", "/", "/assets/",
                             "/assets/../index.html", "/index.html?x=1"}) {
        EXPECT_EQ(t.find(miss), nullptr) << miss;
        EXPECT_FALSE(t.load(miss).ok()) << miss;
    }
}

TEST(AssetTable, BrokenStreamsAreErrorsNotContent) {
    std::string good = brotli_compress("hello, page");
    ASSERT_EQ(*brotli_decompress(good), "hello, page");
    EXPECT_FALSE(brotli_decompress(good.substr(0, good.size() / 2)).ok());  // truncated
    EXPECT_FALSE(brotli_decompress(good + "tail").ok());                    // trailing bytes
    EXPECT_FALSE(brotli_decompress("\xff\xff\xff\xff garbage").ok());
}

TEST(AssetTable, ContentTypesFollowTheExtension) {
    struct Case {
        const char* path;
        const char* type;
    } cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/assets/index-AbC.js", "text/javascript; charset=utf-8"},
        {"/assets/index-AbC.css", "text/css; charset=utf-8"},
        {"/assets/logo-x.png", "image/png"},
        {"/a.svg", "image/svg+xml"},
        {"/a.JS", "application/octet-stream"},
        {"/noext", "application/octet-stream"},
        {"/dir.js/file", "application/octet-stream"},
    };
    // The match is case-sensitive and looks at the last path segment only: "/a.JS" and
    // "/dir.js/file" both fall back to the general type.
    for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

// The program carries exactly what the page build produced. The build embeds dist/ every time it
// runs, so a difference here means the program would serve another page than the one built.
TEST(EmbeddedAssets, EqualTheBuiltPageFiles) {
    const AssetTable& t = embedded_assets();
    fs::path dist = fs::path(ZIRV_SOURCE_DIR) / "dist";
    std::set<std::string> on_disk;
    if (fs::is_directory(dist)) {
        for (const auto& e : fs::recursive_directory_iterator(dist)) {
            std::string rel = fs::relative(e.path(), dist).generic_string();
            // The iterator descends into hidden directories too, so the whole relative path is
            // tested: ".x/a" starts with a dot, "assets/.keep" contains "/.".
            if (!e.is_regular_file() || rel.find("/.") != std::string::npos || rel[0] == '.') continue;
            on_disk.insert("/" + rel);
        }
    }
    std::set<std::string> embedded;
    for (const auto& e : t.entries()) embedded.insert(e.path);
    // Without this, a missing dist/ and an empty embedded table would compare equal and pass.
    ASSERT_TRUE(on_disk.count("/index.html")) << "no built page in " << dist;
    EXPECT_EQ(embedded, on_disk) << "the embedded page is not the one in dist/ (built before the last page build?)";
    for (const auto& path : on_disk) {
        auto content = t.load(path);
        ASSERT_TRUE(content.ok()) << path << ": " << content.error();
        // The leading slash has to go: joining an absolute path would replace dist instead of
        // extending it.
        EXPECT_EQ(*content, read(dist / path.substr(1))) << path;
    }
}

TEST(Icons, DefaultWindowIconIsTheFirstIconImageAs32x32Rgba) {
    std::string ico = read(fs::path(ZIRV_SOURCE_DIR) / "icons/icon.ico");
    ASSERT_EQ(first_ico_image(ico), embedded_icon_png());
    auto img = decode_png_rgba(embedded_icon_png());
    ASSERT_TRUE(img.ok()) << img.error();
    EXPECT_EQ(img->width, 32u);
    EXPECT_EQ(img->height, 32u);
    ASSERT_EQ(img->rgba.size(), 4096u);
    size_t opaque = 0, clear = 0;
    // Starts at the fourth byte and steps by four, so it reads just the alpha of each of the 1024
    // pixels.
    for (size_t i = 3; i < img->rgba.size(); i += 4) (img->rgba[i] ? opaque : clear)++;
    EXPECT_GT(opaque, 100u);  // a drawing on a transparent background
    EXPECT_GT(clear, 300u);
    EXPECT_EQ(img->rgba[3], 0) << "the top-left corner is transparent";

    // Six images, 32 first, then 16, 24, 48, 64 and 256; the largest is the page's logo.
    ASSERT_GE(ico.size(), 6u + 6 * 16);
    // An icon file opens with a 6-byte header, whose bytes 4 and 5 hold the image count, followed
    // by one 16-byte entry per image that begins with its width.
    EXPECT_EQ(uint8_t(ico[4]), 6);
    // The width is a single byte, so 256 is written as 0.
    const int sizes[] = {32, 16, 24, 48, 64, 0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(uint8_t(ico[6 + 16 * i]), sizes[i]) << i;
}

TEST(Icons, MalformedIconFilesGiveNoImage) {
    std::string ico = read(fs::path(ZIRV_SOURCE_DIR) / "icons/icon.ico");
    std::string bad_offset = ico;
    // Bytes 12 to 15 of an entry are the image's offset, lowest byte first; this sets it to at
    // least 16777215, past the end of the file.
    bad_offset[6 + 12] = '\xff';
    bad_offset[6 + 13] = '\xff';
    bad_offset[6 + 14] = '\xff';
    for (const std::string& s : {std::string(), ico.substr(0, 10), std::string("not an icon at all......"), bad_offset})
        EXPECT_TRUE(first_ico_image(s).empty());
    EXPECT_FALSE(decode_png_rgba("\x89PNG broken").ok());
}
