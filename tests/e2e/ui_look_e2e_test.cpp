// The page's look as the real web view paints it (the page tests run in Chromium, which styles
// some controls differently): selects drawn by the stylesheet, every language name with real
// glyphs, the setup tab's feedback in view at the window's smallest size, the HUD drawing nothing
// outside its pill, and the confirm dialog of "delete all" as a dialog of the program. Pixels are
// read from the test desktop's screen, which a compositor draws. Last, both windows' pages in one
// web process, each still reached by its own events.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "e2e/program.h"
#include "e2e/ui_page.h"
#include "history/history.h"
#include "support/fake_http.h"
#include "support/xtest_keys.h"

// Last: Xlib's macros (Status, Bool, None) must not reach the project's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
// Undoes Xlib's Status and Bool for what follows.
#include "e2e/desktop_tools.h"

namespace fs = std::filesystem;
using njson = nlohmann::json;
using namespace zirv;
using namespace zirv::test;
using namespace std::chrono_literals;

namespace {

constexpr char kMainTitle[] = "ZIRV";
constexpr char kHudTitle[] = "ZIRV HUD";

struct Rgb {
    int r = 0, g = 0, b = 0;
    bool near(const Rgb& o, int tolerance = 3) const {
        return std::abs(r - o.r) <= tolerance && std::abs(g - o.g) <= tolerance && std::abs(b - o.b) <= tolerance;
    }
    std::string text() const {
        return "rgb(" + std::to_string(r) + ", " + std::to_string(g) + ", " + std::to_string(b) + ")";
    }
};

Rgb hex(unsigned v) { return {int(v >> 16) & 255, int(v >> 8) & 255, int(v) & 255}; }

// The test desktop's X display (or another one), for what the page cannot tell about itself.
class Screen {
public:
    explicit Screen(const char* display = nullptr) : d_(XOpenDisplay(display)) {}
    ~Screen() {
        for (Window w : made_) XDestroyWindow(d_, w);
        if (d_) XCloseDisplay(d_);
    }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;
    bool ok() const { return d_ != nullptr; }

    // Top-level windows with exactly this title.
    std::vector<Window> titled(const std::string& title) {
        std::vector<Window> out;
        for (Window w : top_levels()) {
            char* name = nullptr;
            if (XFetchName(d_, w, &name) && name) {
                if (title == name) out.push_back(w);
                XFree(name);
            }
        }
        return out;
    }

    // Mapped top-level windows that stand for a dialog over `owner`.
    std::vector<Window> dialogs_of(Window owner) {
        std::vector<Window> out;
        for (Window w : top_levels()) {
            Window for_whom = 0;
            XWindowAttributes a{};
            if (XGetTransientForHint(d_, w, &for_whom) && for_whom == owner && XGetWindowAttributes(d_, w, &a) &&
                a.map_state == IsViewable)
                out.push_back(w);
        }
        return out;
    }

    std::string title_of(Window w) {
        char* name = nullptr;
        std::string out;
        if (XFetchName(d_, w, &name) && name) {
            out = name;
            XFree(name);
        }
        return out;
    }

    void resize(Window w, unsigned width, unsigned height) {
        XResizeWindow(d_, w, width, height);
        XFlush(d_);
    }

    // An opaque window of one colour under every other window, so that what a transparent
    // window leaves uncovered shows that colour.
    void backdrop(int x, int y, unsigned width, unsigned height, unsigned long rgb) {
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = rgb;
        Window w = XCreateWindow(d_, DefaultRootWindow(d_), x, y, width, height, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
        XMapWindow(d_, w);
        XLowerWindow(d_, w);
        XSync(d_, False);
        made_.push_back(w);
    }

    // The screen's pixels of a rectangle, row by row.
    std::vector<Rgb> grab(int x, int y, unsigned width, unsigned height) {
        std::vector<Rgb> out;
        XImage* img = XGetImage(d_, DefaultRootWindow(d_), x, y, width, height, AllPlanes, ZPixmap);
        if (!img) return out;
        out.reserve(size_t(width) * height);
        for (unsigned j = 0; j < height; ++j)
            for (unsigned i = 0; i < width; ++i) {
                unsigned long p = XGetPixel(img, int(i), int(j));
                out.push_back({int((p & img->red_mask) >> 16), int((p & img->green_mask) >> 8), int(p & img->blue_mask)});
            }
        XDestroyImage(img);
        return out;
    }

    bool viewable(Window w) {
        XWindowAttributes a{};
        return XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable;
    }

    // Whether the window is cut to a shape of its own (the X Shape extension's bounding shape).
    bool shaped(Window w) {
        int bounding = 0, clip = 0, xb, yb, xc, yc;
        unsigned wb, hb, wc, hc;
        return XShapeQueryExtents(d_, w, &bounding, &xb, &yb, &wb, &hb, &clip, &xc, &yc, &wc, &hc) && bounding;
    }

    std::optional<std::pair<int, int>> origin(Window w) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d_, w, &a)) return std::nullopt;
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
        return std::make_pair(x, y);
    }

private:
    std::vector<Window> top_levels() {
        std::vector<Window> out;
        Window root, parent, *children = nullptr;
        unsigned n = 0;
        if (XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &children, &n)) {
            out.assign(children, children + n);
            if (children) XFree(children);
        }
        return out;
    }

    Display* d_;
    std::vector<Window> made_;
};

// Waits until `check` holds, looking every 50 ms; true when it did within `limit`.
template <class F>
bool eventually(F check, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (check()) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(50ms);
    }
}

void prepare_home(const fs::path& home, const Settings& settings, bool ready) {
    const fs::path app = home / ".zirv";
    fs::create_directories(app / "bin");
    fs::create_directories(app / "models");
    if (ready) {
        fs::copy_file(ZIRV_SOURCE_DIR "/tests/engine/fixtures/fake-whisper-cli", app / "bin" / "whisper-cli",
                      fs::copy_options::overwrite_existing);
        std::ofstream(app / "models" / ("ggml-" + settings.model + ".bin")) << "model";
    }
    std::ofstream(app / "settings.json") << settings_json(settings);
}

// The HUD window's page, through the same program.
class HudPage : public PageDriver {
public:
    explicit HudPage(Program& p) : p_(p) {}
    Result<std::string> eval(const std::string& script) override { return p_.eval(script, "hud"); }
    bool alive() override { return p_.process().running(); }
    // An event to every window, sent from the HUD's page as the back end would send it.
    bool send(const std::string& event, const njson& payload) {
        return p_.invoke("plugin:event|emit", njson{{"event", event}, {"payload", payload}}.dump(), "hud").ok();
    }

private:
    Program& p_;
};

// ---- selects, the note under the rules' heading, the language names ---------------------------

struct ThemeColours {
    const char* theme;
    unsigned panel;    // the settings row
    unsigned panel_2;  // the select
};

TEST(UiLook, SelectsAreDrawnByTheStylesheetInBothThemes) {
    for (const ThemeColours c : {ThemeColours{"dark", 0x171a23, 0x1e2230}, ThemeColours{"light", 0xffffff, 0xf1f3f6}}) {
        SCOPED_TRACE(c.theme);
        TempHome home;
        Settings s = default_settings();
        s.theme = c.theme;
        prepare_home(home.path, s, true);
        auto ui = UiProgram::start(home_options(home.path));
        ASSERT_TRUE(ui);
        Screen screen;
        ASSERT_TRUE(screen.ok());
        ASSERT_TRUE(ui->click_tab("settings"));
        ASSERT_TRUE(ui->wait_js("document.documentElement.dataset.theme === '" + std::string(c.theme) +
                                "' && !!document.querySelector('.settings select[aria-label=\"テーマ\"]')"));

        const njson look = ui->js(R"JS(
            await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
            const sel = document.querySelector('.settings select[aria-label="テーマ"]');
            const css = getComputedStyle(sel);
            const box = sel.getBoundingClientRect();
            return {
              appearance: css.webkitAppearance || css.appearance,
              background: css.backgroundColor,
              radius: css.borderTopLeftRadius,
              padding: [css.paddingTop, css.paddingRight, css.paddingBottom, css.paddingLeft],
              size: css.fontSize,
              rect: [box.left, box.top, box.width, box.height],
              ratio: devicePixelRatio,
            };)JS");
        ASSERT_TRUE(look.is_object()) << look.dump();
        EXPECT_EQ(look["appearance"], "none");
        EXPECT_EQ(look["background"], hex(c.panel_2).text());
        EXPECT_EQ(look["radius"], "8px");
        EXPECT_EQ(look["padding"], njson::array({"7px", "30px", "7px", "10px"})) << "the right side holds the arrow";
        EXPECT_EQ(look["size"], "13px");
        ASSERT_EQ(look["ratio"], 1);
        const double left = look["rect"][0], top = look["rect"][1], width = look["rect"][2], height = look["rect"][3];
        EXPECT_GE(width, 190);
        // The native menu button of the toolkit theme is 45 high; ours is the text, the padding and
        // the border.
        EXPECT_LE(height, 36);
        EXPECT_GE(height, 26);

        // What the screen shows of it: the panel colour inside, the row's colour at the rounded
        // corner, and a drawn arrow at the right.
        auto main = screen.titled(kMainTitle);
        ASSERT_EQ(main.size(), 1u);
        auto at = screen.origin(main[0]);
        ASSERT_TRUE(at);
        const int x0 = at->first + int(std::lround(left)), y0 = at->second + int(std::lround(top));
        const int w = int(std::lround(width)), h = int(std::lround(height));
        // The problems seen on the screen; the compositor may show the new look a little later.
        const auto problems = [&] {
            const auto px = screen.grab(x0, y0, unsigned(w), unsigned(h));
            if (px.size() != size_t(w) * h) return std::string("no pixels");
            const auto pixel = [&](int i, int j) { return px[size_t(j) * w + i]; };
            std::string out;
            if (!pixel(4, h / 2).near(hex(c.panel_2))) out += " inside left " + pixel(4, h / 2).text();
            if (!pixel(w / 2, 3).near(hex(c.panel_2))) out += " inside top " + pixel(w / 2, 3).text();
            if (!pixel(0, 0).near(hex(c.panel))) out += " corner " + pixel(0, 0).text();
            int arrow = 0;
            for (int j = h / 2 - 4; j <= h / 2 + 4; ++j)
                for (int i = w - 20; i < w - 8; ++i)
                    if (!pixel(i, j).near(hex(c.panel_2), 24)) ++arrow;
            if (arrow < 6) out += " no arrow at the right";
            return out;
        };
        std::string seen;
        EXPECT_TRUE(eventually([&] { return (seen = problems()).empty(); })) << seen;
        EXPECT_TRUE(ui->shot(std::string("look-select-") + c.theme));

        if (std::string(c.theme) != "dark") continue;

        // The note under the replacement rules' heading sits 4 px below it (10 - 6).
        const njson gap = ui->js(R"JS(
            const heads = [...document.querySelectorAll('.settings h3')];
            const h = heads.find(e => e.nextElementSibling?.classList.contains('field-note'));
            return h ? h.nextElementSibling.getBoundingClientRect().top - h.getBoundingClientRect().bottom : null;)JS");
        EXPECT_EQ(gap, 4) << gap.dump();

        // Every name of the recognition-language list in a script other than Latin is drawn with
        // glyphs of that script: text whose characters no font has is as wide as that many boxes
        // of the missing glyph.
        const njson names = ui->js(R"JS(
            const sel = document.querySelector('.settings select[aria-label="認識する言語"]');
            const ctx = document.createElement('canvas').getContext('2d');
            ctx.font = getComputedStyle(sel).font;
            const other = (ch) => ch.codePointAt(0) >= 0x370;
            const boxes = (s) => Array.from(s).map(ch => other(ch) ? '\u{10FFFD}' : ch).join('');
            return [...sel.options].map(o => o.textContent).filter(s => Array.from(s).some(other))
              .map(s => [s, ctx.measureText(s).width, ctx.measureText(boxes(s)).width]);)JS");
        ASSERT_TRUE(names.is_array()) << names.dump();
        EXPECT_EQ(names.size(), 9u) << names.dump();
        for (const auto& n : names) {
            const double drawn = n[1], missing = n[2];
            EXPECT_NE(drawn, missing) << n[0].get<std::string>() << " is drawn as boxes";
        }
    }
}

// ---- the setup tab at the smallest window size ------------------------------------------------

TEST(UiLook, SetupProgressAndFailureComeIntoViewAtTheSmallestSize) {
    TempHome home;
    // A model download that sends a quarter of its file slowly, then breaks off.
    const std::string piece(16 * 1024, 'm');
    FakeHttpServer server([&](const FakeRequest& r) {
        if (r.target == "/models/resolve/main/ggml-base.bin?download=true") {
            FakeReply out;
            out.steps.push_back({"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(16 * piece.size()) +
                                 "\r\nConnection: close\r\n\r\n"});
            for (int i = 0; i < 4; ++i) out.steps.push_back({piece, std::chrono::milliseconds(400)});
            out.steps.push_back({"", std::chrono::milliseconds(400)});
            return out;
        }
        return reply(404, "no");
    });
    ProgramOptions options = home_options(home.path);
    options.env["ZIRV_TEST_MODEL_BASE"] = server.url("/models");
    auto ui = UiProgram::start(options);
    ASSERT_TRUE(ui);
    ASSERT_TRUE(ui->wait_js("document.querySelector('.tabs button.active')?.dataset.tab === 'setup' && "
                            "document.querySelectorAll('.setup .model-list button').length > 0"))
        << ui->js("return document.body.innerText;");

    Screen screen;
    ASSERT_TRUE(screen.ok());
    auto main = screen.titled(kMainTitle);
    ASSERT_EQ(main.size(), 1u);
    screen.resize(main[0], 620, 460);
    ASSERT_TRUE(ui->wait_js("innerWidth === 620 && innerHeight === 460")) << ui->js("return [innerWidth, innerHeight];");

    // Where an element is against the visible part of the scrolled content.
    const auto in_view = [&](const std::string& selector) {
        return ui->js(R"JS(
            const el = document.querySelector()JS" + njson(selector).dump() + R"JS();
            if (!el) return 'absent';
            const r = el.getBoundingClientRect();
            const c = document.querySelector('.content').getBoundingClientRect();
            const bottom = Math.min(c.bottom, innerHeight);
            // Scroll offsets are whole pixels: a fraction of one may stay cut off.
            return r.top >= c.top - 1 && r.bottom <= bottom + 1 ? 'in view'
                 : 'out of view: ' + [r.top, r.bottom] + ' in ' + [c.top, bottom];)JS");
    };
    ASSERT_TRUE(ui->run("document.querySelector('.setup .model-list button').click();"));
    ASSERT_TRUE(ui->wait_js("!!document.querySelector('.progress-box')")) << ui->js("return document.body.innerText;");
    njson where;
    EXPECT_TRUE(eventually([&] { return (where = in_view(".progress-box")) == "in view"; }, 5s)) << where.dump();
    EXPECT_TRUE(ui->shot("look-setup-progress-620x460"));

    ASSERT_TRUE(ui->wait_js("!!document.querySelector('.setup .error')", 60s)) << ui->js("return document.body.innerText;");
    EXPECT_TRUE(eventually([&] { return (where = in_view(".setup .error")) == "in view"; }, 5s)) << where.dump();
    EXPECT_TRUE(ui->js("return document.querySelector('.content').scrollTop > 0;") == true);
    EXPECT_TRUE(ui->shot("look-setup-error-620x460"));
}

// ---- the HUD ----------------------------------------------------------------------------------

// Whether the HUD's pixel (i, j) lies at least `margin` outside its pill: a 120 x 30 rectangle
// with fully rounded ends.
bool outside_pill(int i, int j, double margin) {
    const double w = 120, h = 30, r = h / 2;
    const double x = i + 0.5, y = j + 0.5;
    const double cx = std::clamp(x, r, w - r);
    return std::hypot(x - cx, y - r) > r + margin;
}

// Whether every pixel of a 120 x 30 grab that lies outside the pill shows the white backdrop.
bool white_outside(const std::vector<Rgb>& px, std::string& why) {
    for (int j = 0; j < 30; ++j)
        for (int i = 0; i < 120; ++i)
            if (outside_pill(i, j, 1.0) && !px[size_t(j) * 120 + i].near(hex(0xffffff), 2)) {
                why = "pixel (" + std::to_string(i) + ", " + std::to_string(j) + ") is " + px[size_t(j) * 120 + i].text();
                return false;
            }
    why.clear();
    return true;
}

// Whether the pill is there: a point of it above the meter and the label.
bool dark_inside(const std::vector<Rgb>& px) {
    const Rgb c = px[size_t(3) * 120 + 60];
    return c.r < 90 && c.g < 90 && c.b < 100;
}

TEST(UiLook, TheHudDrawsNothingOutsideItsPillAndMarksACutStatus) {
    TempHome home;
    prepare_home(home.path, default_settings(), true);
    auto ui = UiProgram::start(home_options(home.path));
    ASSERT_TRUE(ui);
    Program& p = ui->program();
    ASSERT_TRUE(p.wait_page("hud"));
    HudPage hud(p);
    ASSERT_TRUE(hud.wait_js("typeof window.__ZIRV__ === 'object' && document.body.classList.contains('hud-body')"));

    Screen screen;
    ASSERT_TRUE(screen.ok());
    auto window = screen.titled(kHudTitle);
    ASSERT_EQ(window.size(), 1u);
    // The HUD's place: the bottom centre of the 1920 x 1080 screen (it is off the screen at rest,
    // so the window cannot tell it yet).
    const int hx = (1920 - 120) / 2, hy = 1080 - 30 - 90;
    // A white desktop under the HUD: the grey one of the test desktop would hide a grey shadow.
    screen.backdrop(hx - 20, hy - 20, 160, 70, 0xffffff);

    const auto grab = [&] { return screen.grab(hx, hy, 120, 30); };
    std::string why;
    EXPECT_TRUE(eventually([&] {
        auto px = grab();
        return !px.empty() && white_outside(px, why) && px[size_t(3) * 120 + 60].near(hex(0xffffff), 2) &&
               px[size_t(15) * 120 + 60].near(hex(0xffffff), 2);
    })) << "an idle HUD shows nothing: " << why;
    EXPECT_FALSE(screen.viewable(window[0])) << "an idle HUD is off the screen";

    // Working, with a status longer than the pill: the label ends in an ellipsis.
    const std::string long_status = "whisper-cli 実行失敗: 終了コード 3 (モデルを読み込めません)";
    ASSERT_TRUE(hud.send("recording-changed", false));
    ASSERT_TRUE(hud.send("status", long_status));
    ASSERT_TRUE(hud.wait_js("document.querySelector('.hud-label')?.textContent === " + njson(long_status).dump()));
    const njson label = hud.js(R"JS(
        const l = document.querySelector('.hud-label');
        const css = getComputedStyle(l);
        return [css.textOverflow, css.whiteSpace, l.scrollWidth > l.clientWidth];)JS");
    EXPECT_EQ(label, njson::array({"ellipsis", "nowrap", true})) << "the cut is marked";
    // A status other than the working texts goes after 3 s: it is sent again at every look.
    EXPECT_TRUE(eventually([&] {
        hud.send("status", long_status);
        auto px = grab();
        if (px.empty()) return false;
        if (!dark_inside(px)) {
            why = "no pill";
            return false;
        }
        return white_outside(px, why);
    })) << "working: " << why;
    hud.send("status", long_status);
    EXPECT_TRUE(screenshot("look-hud-working"));

    // Recording: the dot with its glow and the meter stay inside too.
    ASSERT_TRUE(hud.send("recording-changed", true));
    for (double level : {0.2, 0.6, 0.4}) ASSERT_TRUE(hud.send("audio-level", level));
    ASSERT_TRUE(hud.wait_js("!!document.querySelector('.hud .hud-canvas')"));
    EXPECT_TRUE(eventually([&] {
        auto px = grab();
        if (px.empty()) return false;
        if (!dark_inside(px)) {
            why = "no pill";
            return false;
        }
        return white_outside(px, why);
    })) << "recording: " << why;
    EXPECT_TRUE(screenshot("look-hud-recording"));

    ASSERT_TRUE(hud.send("recording-changed", false));
    ASSERT_TRUE(hud.send("status", ""));
    ASSERT_TRUE(hud.wait_js("document.querySelector('.hud') === null"));
}

// Without a compositing manager an ARGB window's clear pixels show black: an idle HUD left on the
// screen would be a black box over everything. The HUD is therefore on the screen only while it
// draws, cut to its pill, with a compositor or without one. The program runs on an X server of its
// own, so that the compositor can come and go without touching the tests that share the test
// desktop.
TEST(UiLook, TheHudLeavesTheScreenAtRestAndShowsOnlyItsPillWithOrWithoutACompositor) {
    auto x = PrivateXServer::start();
    ASSERT_TRUE(x) << "no X server of our own";
    ASSERT_FALSE(x->compositing());
    TempHome home;
    prepare_home(home.path, default_settings(), true);
    ProgramOptions options = home_options(home.path);
    options.env["DISPLAY"] = x->name();
    auto ui = UiProgram::start(options);
    ASSERT_TRUE(ui);
    Program& p = ui->program();
    ASSERT_TRUE(p.wait_page("hud"));
    HudPage hud(p);
    ASSERT_TRUE(hud.wait_js("typeof window.__ZIRV__ === 'object' && document.body.classList.contains('hud-body')"));
    ASSERT_TRUE(p.wait_for_out("[hotkey] 監視開始", 30s));

    Screen screen(x->name().c_str());
    ASSERT_TRUE(screen.ok());
    const auto window = screen.titled(kHudTitle);
    ASSERT_EQ(window.size(), 1u);
    const Window w = window[0];
    // The HUD's place: the bottom centre of the 1920 x 1080 screen, over a white desktop.
    const int hx = (1920 - 120) / 2, hy = 1080 - 30 - 90;
    screen.backdrop(hx - 20, hy - 20, 160, 70, 0xffffff);
    const auto grab = [&] { return screen.grab(hx, hy, 120, 30); };
    const auto nothing = [&] {
        auto px = grab();
        return !px.empty() && std::all_of(px.begin(), px.end(), [](const Rgb& c) { return c.near(hex(0xffffff), 2); });
    };
    std::string why;
    const auto only_the_pill = [&] {
        auto px = grab();
        if (px.empty() || !dark_inside(px)) {
            why = "no pill";
            return false;
        }
        return white_outside(px, why);
    };
    XTestKeys keys(x->name().c_str());
    ASSERT_TRUE(keys.ok());

    // At rest the HUD is not on the screen at all.
    EXPECT_TRUE(eventually(nothing)) << "an idle HUD shows nothing";
    EXPECT_FALSE(screen.viewable(w));

    // Recording: the pill, and not a pixel around it.
    ASSERT_TRUE(keys.press("Alt_R"));
    ASSERT_TRUE(p.wait_for_out("[hotkey] ▶ 録音開始"));
    // The bounds are the machine's, not the program's (the first frames of a fresh home are slow
    // on a loaded machine); bench/hud measures how soon the pill comes.
    EXPECT_TRUE(eventually(only_the_pill, 30s)) << "recording: " << why;
    EXPECT_TRUE(screen.shaped(w)) << "the window is cut to its pill";
    ASSERT_TRUE(keys.release("Alt_R"));
    ASSERT_TRUE(p.wait_for_out("[hotkey] ⏹ 録音停止"));
    // The dictation is worked on and ends; then the HUD leaves the screen again.
    EXPECT_TRUE(eventually([&] { return nothing() && !screen.viewable(w); }, 30s)) << "after the dictation";

    // A compositing manager starts: nothing changes. The pill is drawn opaque, so no picture of
    // an earlier state shows through a later one.
    auto compositor = x->start_compositor();
    ASSERT_TRUE(compositor) << "xcompmgr did not start";
    EXPECT_TRUE(eventually([&] { return x->compositing(); }));
    // The compositor repaints the whole screen as it starts: the backdrop is white again soon after.
    EXPECT_TRUE(eventually(nothing)) << "nothing at rest under a compositor";
    EXPECT_FALSE(screen.viewable(w)) << "off the screen at rest under a compositor";
    ASSERT_TRUE(keys.press("Alt_R"));
    ASSERT_TRUE(p.wait_for_out("[hotkey] ▶ 録音開始"));
    EXPECT_TRUE(eventually(only_the_pill, 30s)) << "recording under a compositor: " << why;
    EXPECT_TRUE(screen.shaped(w)) << "cut to its pill under a compositor";
    ASSERT_TRUE(keys.release("Alt_R"));
    EXPECT_TRUE(eventually([&] { return nothing() && !screen.viewable(w); }, 30s)) << "after the dictation under a compositor";

    // It stops again: nothing changes either.
    compositor.reset();
    EXPECT_TRUE(eventually([&] { return !x->compositing(); }));
    ASSERT_TRUE(keys.press("Alt_R"));
    ASSERT_TRUE(p.wait_for_out("[hotkey] ▶ 録音開始"));
    EXPECT_TRUE(eventually(only_the_pill, 30s)) << "recording after the compositor stopped: " << why;
    ASSERT_TRUE(keys.release("Alt_R"));
    EXPECT_TRUE(eventually([&] { return nothing() && !screen.viewable(w); }, 30s)) << "after the last dictation";
}

// Under a compositor the HUD's window is opaque (black where its page draws nothing) and cut to
// the pill: as the pill goes, the window must leave the screen with that cut, never be shown whole
// for a frame. Frames are read from the screen while the pill goes, and the window's shape changes
// are followed from the X server: none may make it whole while it is on the screen.
TEST(UiLook, TheHudLeavesACompositedScreenWithoutAFrameOfTheWholeWindow) {
    // The test desktop runs a compositor unless it was started without one.
    XDisplay desktop;
    ASSERT_TRUE(desktop);
    std::unique_ptr<DesktopProgram> compositor;
    if (!desktop.selection_owned("_NET_WM_CM_S0")) {
        compositor = DesktopProgram::start({"xcompmgr", "-n"});
        ASSERT_TRUE(compositor && wait_until([&] { return desktop.selection_owned("_NET_WM_CM_S0"); }))
            << "xcompmgr did not start";
    }
    TempHome home;
    prepare_home(home.path, default_settings(), true);
    auto ui = UiProgram::start(home_options(home.path));
    ASSERT_TRUE(ui);
    Program& p = ui->program();
    ASSERT_TRUE(p.wait_page("hud"));
    HudPage hud(p);
    ASSERT_TRUE(hud.wait_js("typeof window.__ZIRV__ === 'object' && document.body.classList.contains('hud-body')"));

    Screen screen;
    ASSERT_TRUE(screen.ok());
    const auto window = screen.titled(kHudTitle);
    ASSERT_EQ(window.size(), 1u);
    const Window w = window[0];
    const int hx = (1920 - 120) / 2, hy = 1080 - 30 - 90;
    screen.backdrop(hx - 20, hy - 20, 160, 70, 0xffffff);

    // The window's map, unmap and shape changes, in the order the server made them.
    ::Display* events = XOpenDisplay(nullptr);
    ASSERT_TRUE(events);
    int shape_event = 0, shape_error = 0;
    ASSERT_TRUE(XShapeQueryExtension(events, &shape_event, &shape_error));
    XSelectInput(events, w, StructureNotifyMask);
    XShapeSelectInput(events, w, ShapeNotifyMask);
    XSync(events, False);
    const auto made_whole_while_shown = [&](std::string& seen) {
        bool mapped = true, whole = false;
        while (XPending(events)) {
            XEvent e;
            XNextEvent(events, &e);
            if (e.type == MapNotify) mapped = true, seen += "map ";
            else if (e.type == UnmapNotify) mapped = false, seen += "unmap ";
            else if (e.type == shape_event) {
                const auto& shape = reinterpret_cast<const XShapeEvent&>(e);
                if (shape.kind != ShapeBounding) continue;
                seen += shape.shaped ? "cut " : "whole ";
                if (!shape.shaped && mapped) whole = true;
            }
        }
        return whole;
    };

    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string seen;
        (void)made_whole_while_shown(seen);
        seen.clear();
        // Frames read as fast as the server gives them, from before the pill is asked for until the
        // window is off the screen again and the backdrop shows.
        std::atomic<bool> done{false};
        std::vector<std::string> whole_frames;
        size_t frames = 0;
        std::thread reader([&] {
            Screen frames_screen;
            while (!done) {
                auto px = frames_screen.grab(hx, hy, 120, 30);
                if (px.empty()) continue;
                ++frames;
                std::string outside;
                if (!white_outside(px, outside)) whole_frames.push_back(outside);
            }
        });
        ASSERT_TRUE(hud.send("recording-changed", true));
        ASSERT_TRUE(hud.send("audio-level", 0.5));
        std::string why;
        const bool shown = eventually([&] {
            auto px = screen.grab(hx, hy, 120, 30);
            return !px.empty() && dark_inside(px) && white_outside(px, why);
        }, 30s);
        ASSERT_TRUE(hud.send("recording-changed", false));
        ASSERT_TRUE(hud.send("status", ""));
        const bool gone = eventually([&] {
            auto px = screen.grab(hx, hy, 120, 30);
            return !screen.viewable(w) && !px.empty() &&
                   std::all_of(px.begin(), px.end(), [](const Rgb& c) { return c.near(hex(0xffffff), 2); });
        }, 30s);
        std::this_thread::sleep_for(200ms);
        done = true;
        reader.join();
        EXPECT_TRUE(shown) << "the pill: " << why;
        EXPECT_TRUE(gone) << "the HUD left the screen";
        EXPECT_GT(frames, 0u);
        EXPECT_TRUE(whole_frames.empty()) << whole_frames.size() << " of " << frames
                                          << " frames showed the window beyond its pill, first: " << whole_frames.front();
        EXPECT_FALSE(made_whole_while_shown(seen)) << "the window was made whole on the screen: " << seen;
    }
    XCloseDisplay(events);
}

// ---- the confirm dialog -----------------------------------------------------------------------

TEST(UiLook, DeleteAllAsksInADialogOfTheProgram) {
    TempHome home;
    prepare_home(home.path, default_settings(), true);
    ASSERT_TRUE(open_history_db_in(home.path / ".zirv"));
    ASSERT_TRUE(insert_history("消さない行", "editor"));
    auto ui = UiProgram::start(home_options(home.path));
    ASSERT_TRUE(ui);
    ASSERT_EQ(ui->js("return document.documentElement.lang;"), "ja");
    Screen screen;
    ASSERT_TRUE(screen.ok());
    auto main = screen.titled(kMainTitle);
    ASSERT_EQ(main.size(), 1u);
    ASSERT_TRUE(ui->click_tab("history"));
    ASSERT_TRUE(ui->wait_js("document.querySelectorAll('.history .history-item').length === 1"));

    // Clicks the delete-all button with the mouse and answers the dialog it opens with `key`.
    // (A click from a page script would leave that script waiting in confirm() until answered.)
    auto origin = screen.origin(main[0]);
    ASSERT_TRUE(origin);
    const njson button = ui->js(R"JS(
        const r = document.querySelector('.history-bar button.danger').getBoundingClientRect();
        return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];)JS");
    ASSERT_TRUE(button.is_array()) << button.dump();
    const std::string click = "xdotool mousemove " + std::to_string(origin->first + button[0].get<int>()) + " " +
                              std::to_string(origin->second + button[1].get<int>()) + " sleep 0.1 click 1";
    const auto ask_and_answer = [&](const char* key) {
        if (std::system(click.c_str()) != 0) return false;
        std::vector<Window> dialogs;
        if (!eventually([&] { return (dialogs = screen.dialogs_of(main[0])).size() == 1; })) {
            ADD_FAILURE() << "no dialog over the main window";
            return false;
        }
        EXPECT_EQ(screen.title_of(dialogs[0]), "ZIRV");
        EXPECT_TRUE(screenshot(std::string("look-confirm-") + key));
        const std::string answer =
            "xdotool windowfocus " + std::to_string(dialogs[0]) + " sleep 0.2 key --clearmodifiers " + key;
        if (std::system(answer.c_str()) != 0) return false;
        return eventually([&] { return screen.dialogs_of(main[0]).empty(); });
    };
    ASSERT_TRUE(ask_and_answer("Escape"));
    // A marker call through the page's bridge, sent after whatever the answered dialog let the
    // page send: the back end still holds the row, and the page, which has had every earlier
    // reply by the time the marker's comes back, still shows it.
    const njson after_cancel = ui->js(R"JS(
        const rows = await window.__ZIRV__.invoke('history_list', {query: '', limit: 200});
        await new Promise(r => setTimeout(r, 0));
        return [rows.length, document.querySelectorAll('.history .history-item').length];)JS");
    EXPECT_EQ(after_cancel, njson::array({1, 1})) << "cancel keeps the rows: [back end, page]";

    ASSERT_TRUE(ask_and_answer("Return"));
    EXPECT_TRUE(ui->wait_js("document.querySelectorAll('.history .history-item').length === 0"))
        << "OK deletes every row";
}

// ---- one web process for both pages ----------------------------------------------------------

// The processes whose parent is `parent` and whose name is `name`.
int children_named(pid_t parent, const std::string& name) {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string pid = e.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && stat.substr(open + 1, close - open - 1) == name) ++n;
    }
    return n;
}

TEST(UiPages, BothWindowsShareOneWebProcessAndKeepTheirOwnEvents) {
    TempHome home;
    prepare_home(home.path, default_settings(), true);
    auto ui = UiProgram::start(home_options(home.path));
    ASSERT_TRUE(ui);
    Program& p = ui->program();
    ASSERT_TRUE(p.wait_page("hud"));
    HudPage hud(p);
    ASSERT_TRUE(hud.wait_js("typeof window.__ZIRV__ === 'object' && document.body.classList.contains('hud-body')"));
    ASSERT_TRUE(ui->wait_js("!!document.querySelector('.home .mic')"));
    const njson idle = ui->js("return document.querySelector('.home .mic').textContent;");

    // The process name is cut to 15 characters by the kernel.
    EXPECT_EQ(children_named(p.process().pid(), "WebKitWebProces"), 1) << "one web process for both pages";

    // An event sent to one window reaches that window's page only: each view's messages still
    // name their own window.
    const auto send_to = [&](const char* from, const char* to, const std::string& text) {
        return p.invoke("plugin:event|emit_to",
                        njson{{"target", {{"kind", "AnyLabel"}, {"label", to}}}, {"event", "status"}, {"payload", text}}.dump(),
                        from);
    };
    // Each page records the "status" events it gets; a marker event sent to a page after the one
    // meant for the other window comes after anything that wrongly went its way.
    const std::string record = R"JS(
        window.__seen = [];
        for (const name of ["status", "e2e-marker"]) {
          const handler = window.__ZIRV__.transformCallback((e) => window.__seen.push(e.payload));
          await window.__ZIRV__.invoke("plugin:event|listen", {event: name, target: {kind: "Any"}, handler});
        }
        return true;)JS";
    ASSERT_EQ(ui->js(record), true);
    ASSERT_EQ(hud.js(record), true);
    const auto marker_to = [&](const char* window, const std::string& text) {
        return p.invoke("plugin:event|emit_to",
                        njson{{"target", {{"kind", "AnyLabel"}, {"label", window}}}, {"event", "e2e-marker"},
                              {"payload", text}}
                            .dump(),
                        window)
            .ok();
    };
    const std::string seen_marker = "window.__seen.includes('印')";

    ASSERT_TRUE(send_to("main", "hud", "HUD だけ").ok());
    EXPECT_TRUE(hud.wait_js("document.querySelector('.hud-label')?.textContent === 'HUD だけ'"));
    ASSERT_TRUE(marker_to("main", "印"));
    ASSERT_TRUE(ui->wait_js(seen_marker));
    EXPECT_EQ(ui->js("return window.__seen;"), njson::array({"印"}));
    EXPECT_EQ(ui->js("return document.querySelector('.home .mic').textContent;"), idle);

    ASSERT_TRUE(send_to("hud", "main", "窓だけ").ok());
    EXPECT_TRUE(ui->wait_js("document.querySelector('.home .mic').textContent === '窓だけ'"));
    ASSERT_TRUE(marker_to("hud", "印"));
    ASSERT_TRUE(hud.wait_js(seen_marker));
    EXPECT_EQ(hud.js("return window.__seen;"), njson::array({"HUD だけ", "印"}));
    EXPECT_EQ(hud.js("return document.querySelector('.hud-label')?.textContent !== '窓だけ';"), true);
}

}  // namespace
