#include "diagnostics/diagnostics.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "audio/recorder_state.h"
#include "config/recent_events.h"
#include "config/settings.h"
#include "config/shared_settings.h"
#include "history/temp_folder.h"

namespace zirv {
namespace {

namespace fs = std::filesystem;

TEST(DiagnosticsSystemFiles, OsReleaseValues) {
    const std::string text =
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
        "NAME=\"Debian GNU/Linux\"\n"
        "VERSION_ID=\"12\"\n"
        "ID=debian\n"
        "  QUOTED='single quoted'\n"
        "ESCAPED=\"say \\\"hi\\\" \\\\ \\$HOME\"\n"
        "NAMED_OTHER=x\n";
    struct Case {
        std::string key, expected;
    } cases[] = {
        {"NAME", "Debian GNU/Linux"}, {"VERSION_ID", "12"},     {"ID", "debian"},
        {"QUOTED", "single quoted"},  {"ESCAPED", "say \"hi\" \\ $HOME"},
        {"VERSION", ""},              {"NAMED", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(os_release_value(text, c.key), c.expected) << c.key;
    EXPECT_EQ(os_release_value("", "NAME"), "");
}

TEST(DiagnosticsSystemFiles, CpuinfoListsOneBrandPerProcessor) {
    const std::string x86 =
        "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7   \nflags\t\t: fpu\n\n"
        "processor\t: 1\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7   \n\n";
    EXPECT_EQ(cpuinfo_brands(x86), (std::vector<std::string>{"Intel(R) Core(TM) i7   ", "Intel(R) Core(TM) i7   "}));
    // Some machines list processors without a brand line.
    const std::string arm = "processor\t: 0\nBogoMIPS\t: 48.00\n\nprocessor\t: 1\nBogoMIPS\t: 48.00\n\nHardware\t: X\n";
    EXPECT_EQ(cpuinfo_brands(arm), (std::vector<std::string>{"", ""}));
    EXPECT_TRUE(cpuinfo_brands("").empty());
}

TEST(DiagnosticsSystemFiles, MeminfoTotal) {
    EXPECT_EQ(meminfo_total_bytes("MemTotal:       16380000 kB\nMemFree:         1000 kB\n"), 16380000ull * 1024);
    EXPECT_EQ(meminfo_total_bytes("MemFree:         1000 kB\n"), 0u);
    EXPECT_EQ(meminfo_total_bytes(""), 0u);
}

TEST(DiagnosticsSystemFiles, ThisMachineIsDescribed) {
    SystemFacts f = read_system_facts();
    struct utsname u {};
    ASSERT_EQ(::uname(&u), 0);
    EXPECT_FALSE(f.os_name.empty());
    EXPECT_EQ(f.kernel_version, u.release);
    EXPECT_FALSE(f.cpu_brands.empty());
    EXPECT_GT(f.memory_bytes, 0u);
}

TEST(DiagnosticsWindowsVersion, MajorFromBuildOrRegistry) {
    struct Case {
        std::optional<std::string> build;
        std::optional<uint32_t> major;
        std::string expected;
    } cases[] = {
        {"22631", 10, "11 (22631)"},  // the registry still says 10 on Windows 11
        {"22000", std::nullopt, "11 (22000)"},
        {"19045", 10, "10 (19045)"},
        {"19045", std::nullopt, "0 (19045)"},
        {"abc", 10, "10 (abc)"},
        {std::nullopt, 10, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(windows_os_version(c.build, c.major), c.expected) << c.build.value_or("none");
}

TEST(DiagnosticsRecord, SystemTextsTakeTheirFixedForms) {
    struct Case {
        SystemFacts facts;
        std::string os, cpu;
        uint64_t memory_gb;
    } cases[] = {
        {{"Debian GNU/Linux", "12", "6.1.0-18-amd64", {" AMD Ryzen 7  \t", "x", "x", "x"}, 16ull << 30},
         "Debian GNU/Linux 12 (kernel 6.1.0-18-amd64)", "AMD Ryzen 7 (4 cores)", 16},
        // 16 GiB less what the firmware keeps rounds down.
        {{"Linux", "", "", {"", ""}, (16ull << 30) - (5ull << 20)}, "Linux  (kernel )", " (2 cores)", 15},
        {{"Linux", "1", "2", {}, 0}, "Linux 1 (kernel 2)", "unknown", 0},
    };
    for (const auto& c : cases) {
        Diagnostics d = diagnostics_from(c.facts, "CPU", "small", "ja", "mic", {"a"});
        EXPECT_EQ(d.app_version, "0.1.2");
        EXPECT_EQ(d.os, c.os);
        EXPECT_EQ(d.cpu, c.cpu);
        EXPECT_EQ(d.memory_gb, c.memory_gb);
        EXPECT_EQ(d.backend, "CPU");
        EXPECT_EQ(d.recent_events, std::vector<std::string>{"a"});
    }
}

Diagnostics sample() {
    Diagnostics d;
    d.app_version = "0.1.2";
    d.os = "Debian GNU/Linux 12 (kernel 6.1)";
    d.cpu = "CPU \"X\" (8 cores)";
    d.memory_gb = 15;
    d.backend = "CPU（モデル未取得）";
    d.model = "small";
    d.language = "ja";
    d.microphone = "（未取得）";
    d.recent_events = {"audio: device=x rate=48000Hz ch=2", "改行\nあり"};
    return d;
}

TEST(DiagnosticsRecord, ReplyKeepsDeclaredOrderAndRequestFormSortsKeys) {
    EXPECT_EQ(diagnostics_json(sample()),
              R"j({"app_version":"0.1.2","os":"Debian GNU/Linux 12 (kernel 6.1)","cpu":"CPU \"X\" (8 cores)",)j"
              R"j("memory_gb":15,"backend":"CPU（モデル未取得）","model":"small","language":"ja",)j"
              R"j("microphone":"（未取得）","recent_events":["audio: device=x rate=48000Hz ch=2","改行\nあり"]})j");
    EXPECT_EQ(serialize_diagnostics(sample()).dump(),
              R"j({"app_version":"0.1.2","backend":"CPU（モデル未取得）","cpu":"CPU \"X\" (8 cores)",)j"
              R"j("language":"ja","memory_gb":15,"microphone":"（未取得）","model":"small",)j"
              R"j("os":"Debian GNU/Linux 12 (kernel 6.1)","recent_events":["audio: device=x rate=48000Hz ch=2","改行\nあり"]})j");
    Diagnostics empty = sample();
    empty.recent_events.clear();
    EXPECT_NE(diagnostics_json(empty).find(R"j("recent_events":[]})j"), std::string::npos);
    EXPECT_NE(serialize_diagnostics(empty).dump().find(R"j("recent_events":[]})j"), std::string::npos);
}

TEST(DiagnosticsCommand, ReflectsSettingsEngineMicrophoneAndRecentEvents) {
    test::TempFolder home;
    ::setenv("USERPROFILE", home.path().c_str(), 1);
    SharedSettings settings;
    settings.value = default_settings();
    settings.value.model = "base";
    settings.value.language = "en";
    RecorderState recorder;

    nlohmann::json before = nlohmann::json::parse(get_diagnostics(settings, recorder));
    EXPECT_EQ(before["backend"], "未設定");
    EXPECT_EQ(before["microphone"], "（未取得）");
    EXPECT_EQ(before["model"], "base");
    EXPECT_EQ(before["language"], "en");
    EXPECT_EQ(before["recent_events"], nlohmann::json::array());

    // An engine but no model file; a named device; two events.
    const fs::path bin = home.path() / ".zirv" / "bin";
    fs::create_directories(bin);
    test::write_file(bin / "whisper-cli", "#!/bin/sh\n");
    fs::permissions(bin / "whisper-cli", fs::perms::owner_all);
    {
        auto g = recorder.device_mutex.lock_or_die();
        recorder.device = "Built-in Audio";
    }
    record_recent_event("audio: device=Built-in Audio rate=48000Hz ch=2");
    record_recent_event(std::string("hotkey: Escで録音を破棄"));

    const std::string reply = get_diagnostics(settings, recorder);
    nlohmann::json after = nlohmann::json::parse(reply);
    EXPECT_EQ(after["backend"], "CPU（モデル未取得）");
    EXPECT_EQ(after["microphone"], "Built-in Audio");
    EXPECT_EQ(after["recent_events"],
              (nlohmann::json{"audio: device=Built-in Audio rate=48000Hz ch=2", "hotkey: Escで録音を破棄"}));
    EXPECT_EQ(reply.rfind(R"({"app_version":"0.1.2","os":")", 0), 0u) << reply;

    fs::create_directories(home.path() / ".zirv" / "models");
    test::write_file(home.path() / ".zirv" / "models" / "ggml-base.bin", "model");
    EXPECT_EQ(nlohmann::json::parse(get_diagnostics(settings, recorder))["backend"], "CPU");
    fs::create_directories(home.path() / ".zirv" / "bin-cuda");
    fs::copy_file(bin / "whisper-cli", home.path() / ".zirv" / "bin-cuda" / "whisper-cli");
    EXPECT_EQ(nlohmann::json::parse(get_diagnostics(settings, recorder))["backend"], "GPU (CUDA)");
}

}  // namespace
}  // namespace zirv
