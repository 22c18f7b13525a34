// One recognition: the engine's command line from the located engine and model, the recording
// and the settings snapshot; the engine run as a child process; and its output turned into one
// line of text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/locator.h"
#include "util/result.h"

namespace zirv {

// The custom words of `dictionary`: split at line feeds, carriage returns, ",", "、" and "，",
// each piece trimmed of Unicode white space, empty pieces dropped; order and duplicates kept.
std::vector<std::string> dictionary_words(std::string_view dictionary);

// The words joined with "、" while the characters of the prompt and the next word stay under 500;
// the first word that does not fit ends it. Possibly empty.
std::string engine_prompt(std::string_view dictionary);

// Two fewer than the logical processors (at least 1); a count of 0 is taken as 4.
int engine_thread_count_for(unsigned processors);
// The same for the processors this process may run on.
int engine_thread_count();

// The engine's arguments (without the program), in their fixed order.
std::vector<std::string> engine_arguments(const EnginePaths& paths, const std::filesystem::path& recording,
                                          std::string_view language, std::string_view dictionary,
                                          int threads);

// How much nicer than its caller the engine runs, so that dictation never starves the desktop.
inline constexpr int kEngineNiceIncrement = 5;

// Runs the engine on the recording and returns the cleaned transcript (possibly empty), or
// "whisper-cli 実行失敗: {}" (it could not be started or waited for; the system's message) or
// "whisper-cli 異常終了: {}" (a non-zero exit; its standard error, trimmed). An error is also
// added to the recent-events log. Blocks until the engine has exited; there is no time limit.
Result<std::string> run_engine(const EnginePaths& paths, const std::filesystem::path& recording,
                               std::string_view language, std::string_view dictionary);

// The kept lines of the engine's decoded output: split at line feeds (a carriage return before
// one belongs to the line end), trimmed, empty lines and bracketed annotation lines dropped.
std::vector<std::string> transcript_lines(std::string_view output);

// The kept lines concatenated without any separator, then trimmed.
std::string clean_transcript(std::string_view output);

}  // namespace zirv
