/*
 * Pins the default settings record, the built-in AI presets, the choice of the active prompt, the
 * compact JSON form and the independence of clones. A new Settings or AiSettings already contains
 * the four built-in presets, which the clone test relies on and the escape test has to clear. The
 * expected texts and sizes are exact, so a change to a default, a preset text or the field order
 * must be made here as well.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/settings.h"

namespace zirv {
namespace {

TEST(Settings, DefaultsOfEveryField) {
    Settings s = default_settings();
    EXPECT_EQ(s.hotkey, "AltRight");
    EXPECT_EQ(s.mode, "hold");
    EXPECT_EQ(s.language, "ja");
    EXPECT_EQ(s.model, "small");
    EXPECT_EQ(s.dictionary, "");
    EXPECT_FALSE(s.launch_at_login);
    EXPECT_EQ(s.theme, "system");
    EXPECT_EQ(s.ui_language, "ja");
    EXPECT_TRUE(s.sound_feedback);
    EXPECT_FALSE(s.auto_enter);
    EXPECT_TRUE(s.restore_clipboard);
    EXPECT_TRUE(s.replacements.empty());
    // Ties the nested record to default_ai_settings(), so the field checks below hold for both.
    EXPECT_EQ(s.ai, default_ai_settings());
    AiSettings ai = default_ai_settings();
    EXPECT_FALSE(ai.enabled);
    EXPECT_EQ(ai.provider, "openai");
    EXPECT_EQ(ai.base_url, "");
    EXPECT_EQ(ai.model, "");
    EXPECT_EQ(ai.presets, builtin_presets());
    EXPECT_EQ(ai.active_preset, "tidy");
    EXPECT_EQ(ai.system_prompt, "");
    EXPECT_EQ(ai.api_key, "");
}

TEST(Settings, BuiltinPresetsAreByteExact) {
    auto p = builtin_presets();
    ASSERT_EQ(p.size(), 4u);
    const char* ids[] = {"tidy", "organize", "rewrite", "custom"};
    // Sizes are UTF-8 bytes, not characters: カスタム has 4 characters of 3 bytes each, which makes
    // 12. The custom preset's prompt has 0 bytes because its text comes from system_prompt.
    const size_t name_bytes[] = {30, 33, 36, 12};
    const size_t prompt_bytes[] = {267, 274, 240, 0};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(p[i].id, ids[i]);
        EXPECT_EQ(p[i].name.size(), name_bytes[i]) << ids[i];
        EXPECT_EQ(p[i].prompt.size(), prompt_bytes[i]) << ids[i];
    }
    EXPECT_EQ(p[0].name, "整える（読みやすく）");
    EXPECT_EQ(p[3].name, "カスタム");
    EXPECT_NE(p[1].prompt.find("ただし**書かれていない内容を補ってはいけない**。"), std::string::npos);
    // Every call builds a fresh list.
    p[0].prompt = "changed";
    EXPECT_EQ(builtin_presets()[0].prompt.size(), 267u);
}

// The id alone picks the prompt: "custom" returns system_prompt, even when empty, and another
// built-in id returns the built-in text. Anything else, including an empty id or one in another
// letter case, falls back to tidy. The record's own preset list plays no part, even when it holds
// the active id.
TEST(Settings, ActivePresetPrompt) {
    // Kept in a local because the references below point into it; bound to a temporary list they
    // would dangle.
    const auto builtins = builtin_presets();
    const std::string& tidy = builtins[0].prompt;
    const std::string& organize = builtins[1].prompt;
    const std::string& rewrite = builtins[2].prompt;
    struct Case {
        const char* name;
        std::string active, system_prompt;
        std::vector<AiPreset> presets;
        std::string expected;
    };
    const Case cases[] = {
        {"custom with empty system prompt", "custom", "", builtins, ""},
        {"custom uses system prompt", "custom", "自分の指示", builtins, "自分の指示"},
        {"organize", "organize", "x", builtins, organize},
        {"empty id", "", "x", builtins, tidy},
        {"other letter case", "Rewrite", "x", builtins, tidy},
        {"unknown id", "nope", "x", builtins, tidy},
        {"record's own prompt ignored", "rewrite", "", {{"rewrite", "r", "別の指示"}}, rewrite},
        {"record without presets", "rewrite", "", {}, rewrite},
        {"added preset ignored", "mine", "", {{"mine", "m", "mine prompt"}}, tidy},
    };
    for (const auto& c : cases) {
        AiSettings ai;
        ai.active_preset = c.active;
        ai.system_prompt = c.system_prompt;
        ai.presets = c.presets;
        EXPECT_EQ(active_preset_prompt(ai), c.expected) << c.name;
    }
}

// Compares the full string, so field order, absence of blanks and unescaped Japanese text are all
// fixed. In the record `ai` comes before `replacements`.
TEST(Settings, CompactJsonOfDefaultRecordIsExact) {
    EXPECT_EQ(settings_json(default_settings()),
              "{\"hotkey\":\"AltRight\",\"mode\":\"hold\",\"language\":\"ja\",\"model\":\"small\",\"dictionary\":\"\",\"launch_at_login\":false,\"theme\":\"system\",\"ui_language\":\"ja\",\"sound_feedback\":true,\"auto_enter\":false,\"restore_clipboard\":true,\"ai\":{\"enabled\":false,\"provider\":\"openai\",\"base_url\":\"\",\"model\":\"\",\"presets\":[" 
        "{\"id\":\"tidy\",\"name\":\"整える（読みやすく）\",\"prompt\":\"語順・言い回し・情報量を極力変えずに整える。句読点を補い、漢字とかなを適正化し、明らかな誤変換と「えー」「あの」などのフィラー・言い直しを取り除く。要約・省略・言い換えはしない。\"},"
        "{\"id\":\"organize\",\"name\":\"整理する（要点を整理）\",\"prompt\":\"口述された考えを、要点を保ったまま論理的な順序に整理する。必要なら短い段落や箇条書きに再構成してよい。ただし**書かれていない内容を補ってはいけない**。話し手が述べた事柄だけで構成する。\"},"
        "{\"id\":\"rewrite\",\"name\":\"リライト（自然な文章へ）\",\"prompt\":\"意図を保ったまま、自然で明瞭な日本語に書き換える。冗長な繰り返しや言い淀みを整理し、読みやすい言い回しにする。内容の意味を変えたり、新しい情報を足したりしない。\"},"
        "{\"id\":\"custom\",\"name\":\"カスタム\",\"prompt\":\"\"}]," 
        "\"active_preset\":\"tidy\",\"system_prompt\":\"\",\"api_key\":\"\"},\"replacements\":[]}");
}

TEST(Settings, CompactJsonEscapesAndOrder) {
    Settings s;
    s.dictionary = "行1\n\"引用\"\tタブ\x01/終";
    s.ai.api_key = "sk-plain";
    s.ai.presets.clear();
    s.replacements = {{"a\\b", "c", false}};
    std::string j = settings_json(s);
    EXPECT_NE(j.find("\"dictionary\":\"行1\\n\\\"引用\\\"\\tタブ\\u0001/終\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"presets\":[],\"active_preset\""), std::string::npos) << j;
    // The closing brace in the pattern shows that api_key is the last field of `ai`.
    EXPECT_NE(j.find("\"api_key\":\"sk-plain\"}"), std::string::npos) << "the key travels in plain text";
    EXPECT_NE(j.find("\"replacements\":[{\"from\":\"a\\\\b\",\"to\":\"c\",\"enabled\":false}]}"), std::string::npos) << j;
    // The values set above contain no blank, and the dictionary's line break is written as an
    // escape, so a hit would come from the layout.
    EXPECT_EQ(j.find_first_of(" \n"), std::string::npos) << "no blanks or line breaks: " << j;
    // The value form keeps the declared order too.
    auto v = settings_value(s);
    std::vector<std::string> keys;
    // Iteration shows the stored order. A plain nlohmann::json object would list its keys
    // alphabetically, with `ai` first.
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"hotkey", "mode", "language", "model", "dictionary",
                                              "launch_at_login", "theme", "ui_language", "sound_feedback",
                                              "auto_enter", "restore_clipboard", "ai", "replacements"}));
}

// Edits the nested lists of each clone and then reads the original, which a shared list would have
// changed.
TEST(Settings, ClonesShareNothing) {
    Settings a;
    a.replacements = {{"x", "y", true}};
    Settings b = clone_settings(a);
    b.replacements[0].to = "z";
    b.ai.presets[0].prompt = "other";
    EXPECT_EQ(a.replacements[0].to, "y");
    // 267 bytes is the size of the built-in tidy prompt, so the original text is still in place.
    EXPECT_EQ(a.ai.presets[0].prompt.size(), 267u);
    AiSettings c = clone_ai_settings(a.ai);
    c.presets.clear();
    EXPECT_EQ(a.ai.presets.size(), 4u);
}

}  // namespace
}  // namespace zirv
