// The page bridge under a day's worth of use: thousands of long replies, one after another, through
// the real program's page. Each reply is a JavaScript value handed back to WebKit; a value made in
// the wrong context corrupts WebKit's heap and the program dies some hundred replies later, so
// only a long run shows it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/program.h"
#include "e2e/ui_page.h"
#include "history/history.h"

namespace fs = std::filesystem;
using namespace zirv;
using namespace zirv::test;

namespace {

// Calls every command of `calls` in turn, `rounds` times, each awaited before the next; returns
// how many replies came back and the shortest one's length (of its JSON text).
std::string rounds_script(const nlohmann::json& calls, int rounds) {
    return "const calls = " + calls.dump() + ";\n"
           "let answered = 0, shortest = Infinity;\n"
           "for (let r = 0; r < " + std::to_string(rounds) + "; r++) {\n"
           "  for (const [cmd, args] of calls) {\n"
           "    const reply = await window.__ZIRV__.invoke(cmd, args);\n"
           "    shortest = Math.min(shortest, JSON.stringify(reply).length);\n"
           "    answered++;\n"
           "  }\n"
           "}\n"
           "return { answered, shortest };";
}

}  // namespace

TEST(PageBridgeE2E, ThousandsOfLongRepliesInARowLeaveTheProgramAnswering) {
    TempHome home;
    const fs::path app = home.path / ".zirv";
    fs::create_directories(app);
    ASSERT_TRUE(open_history_db_in(app));
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(insert_history("今日の会議の議事録を共有します。第" + std::to_string(i) + "項は来週までに確認してください。",
                                   "editor"));

    auto started = Program::start(home_options(home.path));
    ASSERT_TRUE(started.ok()) << started.error();
    auto& p = **started;
    ASSERT_TRUE(p.wait_page("main"));

    // Every reply here is well over the couple of hundred characters from which a misplaced
    // reply value used to bring the program down.
    const nlohmann::json calls = nlohmann::json::array({
        nlohmann::json::array({"get_settings", nlohmann::json::object()}),
        nlohmann::json::array({"model_catalog", nlohmann::json::object()}),
        nlohmann::json::array({"get_diagnostics", nlohmann::json::object()}),
        nlohmann::json::array({"history_list", {{"query", ""}, {"limit", 30}}}),
    });
    auto first = p.invoke("history_list", R"({"query":"","limit":30})");
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_EQ(nlohmann::json::parse(*first).size(), 30u);

    constexpr int kRounds = 2000, kPerScript = 100;
    for (int done = 0; done < kRounds; done += kPerScript) {
        auto r = p.eval(rounds_script(calls, kPerScript));
        ASSERT_TRUE(r.ok()) << "after " << done << " rounds: " << r.error() << "\nrunning: " << p.process().running();
        auto v = nlohmann::json::parse(*r, nullptr, false);
        ASSERT_TRUE(v.is_object()) << *r;
        ASSERT_EQ(v["answered"], kPerScript * int(calls.size())) << *r;
        EXPECT_GT(v["shortest"].get<int>(), 200) << *r;
    }

    EXPECT_TRUE(p.process().running());
    auto version = p.invoke("app_version");
    EXPECT_TRUE(version.ok()) << version.error();
    EXPECT_EQ(p.process().err().count("pas panic"), 0u);
}

TEST(PageBridgeE2E, ThousandsOfLongEventsReachThePageAndLeaveTheProgramAnswering) {
    TempHome home;
    auto started = Program::start(home_options(home.path));
    ASSERT_TRUE(started.ok()) << started.error();
    auto& p = **started;
    ASSERT_TRUE(p.wait_page("main"));

    // The page listens to an event of its own and sends it, with a payload of a few kilobytes of
    // Japanese text, through the back end to every listening page: the way back is the one the
    // program's own events take.
    auto listening = p.eval(
        "window.__heard = { count: 0, shortest: Infinity };\n"
        "const handler = window.__ZIRV__.transformCallback((e) => {\n"
        "  window.__heard.count++;\n"
        "  window.__heard.shortest = Math.min(window.__heard.shortest, e.payload.text.length);\n"
        "});\n"
        "return await window.__ZIRV__.invoke('plugin:event|listen', { event: 'soak-test', handler });");
    ASSERT_TRUE(listening.ok()) << listening.error();

    constexpr int kEvents = 2000, kPerScript = 250;
    for (int sent = 0; sent < kEvents; sent += kPerScript) {
        auto r = p.eval("const text = '議事録を共有します。'.repeat(300);\n"
                        "for (let i = 0; i < " + std::to_string(kPerScript) + "; i++)\n"
                        "  await window.__ZIRV__.invoke('plugin:event|emit', { event: 'soak-test', payload: { i, text } });\n"
                        "return true;");
        ASSERT_TRUE(r.ok()) << "after " << sent << " events: " << r.error();
    }
    // Events arrive on their own way, after the emit's answer: wait until all have.
    std::string heard;
    for (int i = 0; i < 200; ++i) {
        auto r = p.eval("return window.__heard;");
        ASSERT_TRUE(r.ok()) << r.error();
        heard = *r;
        if (nlohmann::json::parse(heard)["count"] == kEvents) break;
        std::this_thread::sleep_for(50ms);
    }
    auto v = nlohmann::json::parse(heard);
    EXPECT_EQ(v["count"], kEvents);
    EXPECT_EQ(v["shortest"], 3000);
    EXPECT_TRUE(p.process().running());
    EXPECT_TRUE(p.invoke("app_version").ok());
}

// Messages written by hand into the page's own channel, as any script in the page can send them:
// the command's reader sees the arguments as they were written, and no nesting brings the program
// down.
TEST(PageBridgeE2E, ArgumentsReachTheCommandAsThePageWroteThem) {
    TempHome home;
    auto options = home_options(home.path);
    options.env["ZIRV_API_BASE"] = "http://127.0.0.1:9";  // a report that got through goes nowhere
    auto started = Program::start(options);
    ASSERT_TRUE(started.ok()) << started.error();
    auto& p = **started;
    ASSERT_TRUE(p.wait_page("main"));

    // `message` is a JavaScript expression for the text to post; the reply as the page gets it:
    // "1" and the value, or "0" and the error, both as JSON.
    const auto post = [&](const std::string& message) -> std::string {
        auto r = p.eval("const text = " + message + ";\n"
                        "return String(await window.webkit.messageHandlers.zirv.postMessage(text));");
        if (!r) return "(no answer: " + r.error() + ")";
        return nlohmann::json::parse(*r).get<std::string>();
    };
    const auto literal = [](const std::string& text) { return nlohmann::json(text).dump(); };
    const auto refused = [](const std::string& text) { return "0" + nlohmann::json(text).dump(); };

    const std::string deep = "'['.repeat(100000) + ']'.repeat(100000)";
    EXPECT_EQ(post(R"('{"cmd":"update_settings","page":"hand","args":{"settings":' + )" + deep + " + '}}'"),
              refused("invalid args `settings` for command `update_settings`: recursion limit exceeded"));
    EXPECT_EQ(post(R"('{"cmd":"plugin:event|emit","page":"hand","args":{"event":"e","payload":' + )" + deep + " + '}}'"),
              refused("invalid args `payload` for command `plugin:event|emit`: recursion limit exceeded"));
    ASSERT_TRUE(p.process().running());

    const struct {
        std::string message;
        std::string reply;
    } cases[] = {
        {R"({"cmd":"submit_report","page":"hand","args":{"report":{"message":"first","message":"second","steps":"",)"
         R"("email":"","include_diagnostics":false},"stamp":"s","createdAt":"c"}})",
         refused("invalid args `report` for command `submit_report`: duplicate field `message`")},
        {R"({"cmd":"history_delete","page":"hand","args":{"id":"1"}})",
         refused("invalid args `id` for command `history_delete`: invalid type: string \"1\", expected i64")},
        {R"({"cmd":"history_delete","page":"hand","args":{"id":1,"id":"1"}})",
         refused("invalid args `id` for command `history_delete`: invalid type: string \"1\", expected i64")},
        {R"({"cmd":"history_list","page":"hand"})",
         refused("invalid args `query` for command `history_list`: command history_list missing required key query")},
        {R"({"cmd":"update_settings","page":"hand","args":{"settings":null}})",
         refused("invalid args `settings` for command `update_settings`: invalid type: null, expected struct Settings")},
        {R"({"cmd":"history_list","page":"hand","args":{"query":5,"query":"","limit":null}})", "1[]"},
        {R"({"cmd":5,"args":{}})", refused("malformed call")},
        {R"({"cmd":"history_list","args":{"query":""},})", refused("malformed call")},
        // The message is read to its end, NUL bytes and what follows them included.
        {std::string(R"({"cmd":"app_version","args":{}})") + '\0' + "garbage", refused("malformed call")},
        {std::string(R"({"cmd":"app_version","args":{}})") + '\0', refused("malformed call")},
        {std::string(R"({"cmd":"history_list","page":"hand","args":{"query":"日本語"}})"), "1[]"},
    };
    for (const auto& c : cases) EXPECT_EQ(post(literal(c.message)), c.reply) << literal(c.message);

    auto version = p.invoke("app_version");
    EXPECT_TRUE(version.ok()) << version.error();
    EXPECT_TRUE(p.process().running());
}
