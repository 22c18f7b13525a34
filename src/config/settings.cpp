/*
 * Builds default and copied settings records and resolves a preset id to its instruction text.
 */
#include "config/settings.h"

namespace zirv {

std::vector<AiPreset> builtin_presets() {
    return {
        {"tidy",
         "整える（読みやすく）",
         "語順・言い回し・情報量を極力変えずに整える。句読点を補い、漢字とかなを適正化し、明らかな誤変換と「えー」「あの」などのフィラー・言い直しを取り除く。要約・省略・言い換えはしない。"},
        {"organize",
         "整理する（要点を整理）",
         "口述された考えを、要点を保ったまま論理的な順序に整理する。必要なら短い段落や箇条書きに再構成してよい。ただし**書かれていない内容を補ってはいけない**。話し手が述べた事柄だけで構成する。"},
        {"rewrite",
         "リライト（自然な文章へ）",
         "意図を保ったまま、自然で明瞭な日本語に書き換える。冗長な繰り返しや言い淀みを整理し、読みやすい言い回しにする。内容の意味を変えたり、新しい情報を足したりしない。"},
        {"custom",
         "カスタム",
         ""},
    };
}

Settings default_settings() { return Settings{}; }

AiSettings default_ai_settings() { return AiSettings{}; }

std::string active_preset_prompt(const AiSettings& ai) {
    // Must precede the lookup: the built-in list has a "custom" entry too, whose prompt would be
    // returned instead of the user's text.
    if (ai.active_preset == "custom") return ai.system_prompt;
    std::vector<AiPreset> builtins = builtin_presets();
    for (const auto& p : builtins)
        if (p.id == ai.active_preset) return p.prompt;
    // An unknown id, even "Tidy" with a capital, ends here; the fallback depends on "tidy" staying
    // first in the list.
    return builtins.front().prompt;
}

Settings clone_settings(const Settings& s) { return s; }

AiSettings clone_ai_settings(const AiSettings& ai) { return ai; }

}  // namespace zirv
