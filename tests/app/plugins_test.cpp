// The framework commands the program supplies for the updater and the restart.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/fake_app.h"
#include "app/plugins.h"
#include "update/updater.h"

using namespace zirv;
using zirv::test::CapturedCall;
using zirv::test::FakeApp;

namespace {

// Takes the message out of a refused call. The payload has to be a JSON string: get<std::string>()
// throws for an object or a number, which fails the test.
std::string error_of(const CapturedCall& c) {
    EXPECT_TRUE(c.answered());
    EXPECT_FALSE(c.ok());
    return nlohmann::json::parse(c.json()).get<std::string>();
}

}  // namespace

TEST(PluginCommands, TheUpdaterAndRestartCommandsAreSupplied) {
    auto commands = plugin_commands(std::make_shared<update::UpdaterService>(update::UpdaterConfig{}, std::nullopt));
    std::vector<std::string> keys;
    for (const auto& [k, _] : commands) keys.push_back(k);
    // The comparison includes the order in which the keys are iterated. They are listed sorted,
    // with "download" ahead of "download_and_install" because a prefix sorts first.
    EXPECT_EQ(keys, (std::vector<std::string>{"plugin:process|restart", "plugin:updater|check",
                                              "plugin:updater|download", "plugin:updater|download_and_install",
                                              "plugin:updater|install"}));
}

TEST(PluginCommands, SeparateDownloadAndInstallAreRefused) {
    auto commands = plugin_commands(std::make_shared<update::UpdaterService>(update::UpdaterConfig{}, std::nullopt));
    FakeApp app;
    for (const char* key : {"plugin:updater|download", "plugin:updater|install"}) {
        CapturedCall c(key, "{}");
        // run_tasks() is not called here, so the refusal has to be given inside the handler call
        // itself.
        commands.at(key)(app, c.invoke);
        EXPECT_FALSE(error_of(c).empty()) << key;
    }
}

TEST(PluginCommands, InstallRunsAsATaskAndNeedsAKnownRid) {
    auto commands = plugin_commands(std::make_shared<update::UpdaterService>(update::UpdaterConfig{}, std::nullopt));
    FakeApp app;
    struct Case {
        const char* args;
        bool mentions_rid;
    };
    // A missing rid and a rid given as a string must both be reported as a bad argument. The
    // number 77 is well formed but unknown to a service that has made no check, so there only some
    // error is required.
    for (const Case& c : {Case{R"({"onEvent":3})", true}, Case{R"({"rid":"1","onEvent":3})", true},
                          Case{R"({"rid":77,"onEvent":3})", false}}) {
        CapturedCall call("plugin:updater|download_and_install", c.args);
        commands.at("plugin:updater|download_and_install")(app, call.invoke);
        EXPECT_FALSE(call.answered()) << "answered inside the event loop";
        // Exactly one task must be queued, and the answer must be there once it has run.
        ASSERT_EQ(app.run_tasks(), 1u);
        std::string e = error_of(call);
        // rfind with position 0 matches only at the start, so this is a prefix test; the detail
        // after the colon is left open.
        if (c.mentions_rid) EXPECT_EQ(e.rfind("invalid args `rid` for command `download_and_install`: ", 0), 0u) << e;
        else EXPECT_FALSE(e.empty());
    }
}

TEST(PluginCommands, AnInstallThatGetsNoThreadIsAnsweredWithTheSystemsError) {
    auto commands = plugin_commands(std::make_shared<update::UpdaterService>(update::UpdaterConfig{}, std::nullopt));
    FakeApp app;
    app.task_error = "Resource temporarily unavailable";
    for (const char* key : {"plugin:updater|check", "plugin:updater|download_and_install"}) {
        CapturedCall call(key, R"({"rid":1})");
        commands.at(key)(app, call.invoke);
        // No task will run that could answer later, so the handler must turn the error from
        // try_spawn_task() into the answer at once, or the caller would wait forever.
        EXPECT_EQ(error_of(call), "処理を開始できません: Resource temporarily unavailable") << key;
    }
    EXPECT_TRUE(app.tasks.empty());
}
