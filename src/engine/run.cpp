/*
 * Builds the command line of a speech recognition engine, runs the engine on a recording and
 * reduces its output to one string. run_engine is the path through it: engine_arguments assembles
 * the arguments, with a prompt made from the dictionary's words, run_process blocks until the
 * child has ended, and clean_transcript decodes, filters and joins standard output. Failures on
 * the way pass through fail, which logs the text and returns it as the error. The text helpers
 * keep no state between calls.
 */
#include "engine/run.h"

#include <algorithm>
#include <sched.h>

#include "config/recent_events.h"
#include "engine/process.h"
#include "util/text.h"

namespace zirv {
namespace {

constexpr std::size_t kPromptLimit = 500;  // characters (code points)

// The dictionary's separators, as UTF-8: line feed, carriage return, ",", "、" and "，".
std::size_t separator_length(std::string_view text, std::size_t at) {
    // One byte is enough for the ASCII separators: UTF-8 never uses a byte below 0x80 inside a
    // longer character. The result is the number of bytes to skip, 0 for no separator.
    const char c = text[at];
    if (c == '\n' || c == '\r' || c == ',') return 1;
    const std::string_view rest = text.substr(at);
    if (rest.starts_with("\xE3\x80\x81") || rest.starts_with("\xEF\xBC\x8C")) return 3;
    return 0;
}

// First and last code point of valid, non-empty UTF-8 text.
char32_t decode_at(std::string_view s, std::size_t i) {
    // The lead byte tells the length and the following bytes give six bits each: E3 80 90 is 3 <<
    // 12 | 0 << 6 | 0x10, U+3010. Nothing checks the bounds, so the text must be valid UTF-8.
    const auto b0 = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3f); };
    if (b0 < 0x80) return b0;
    if (b0 < 0xE0) return (static_cast<char32_t>(b0 & 0x1f) << 6) | cont(1);
    if (b0 < 0xF0) return (static_cast<char32_t>(b0 & 0x0f) << 12) | (cont(1) << 6) | cont(2);
    return (static_cast<char32_t>(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
}
char32_t first_char(std::string_view s) { return decode_at(s, 0); }
char32_t last_char(std::string_view s) {
    // Steps back over continuation bytes (10xxxxxx) to the last lead byte. Empty text would wrap
    // the index.
    std::size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return decode_at(s, i);
}

// A line such as "[音楽]" or "(拍手)": the engine's sound labels, not speech.
bool is_annotation(std::string_view line) {
    // Keeps a lone "*", which would otherwise be both ends of the star pair, and keeps empty text
    // away from first_char and last_char.
    if (count_code_points(line) < 2) return false;
    static constexpr std::pair<char32_t, char32_t> kPairs[] = {
        {U'[', U']'}, {U'(', U')'}, {U'\uFF08', U'\uFF09'}, {U'\u3010', U'\u3011'}, {U'*', U'*'}};
    const char32_t first = first_char(line);
    const char32_t last = last_char(line);
    // Only the two end characters are compared; what stands between them is not looked at.
    return std::any_of(std::begin(kPairs), std::end(kPairs),
                       [&](const auto& p) { return p.first == first && p.second == last; });
}

Result<std::string> fail(std::string text) {
    // Recorded before the text is moved into the error.
    record_recent_event(text);
    return err(std::move(text));
}

}  // namespace

std::vector<std::string> dictionary_words(std::string_view dictionary) {
    std::vector<std::string> words;
    std::size_t start = 0;
    // Reads start by reference, so it has to run before start moves past the separator.
    auto take = [&](std::size_t end) {
        std::string word = trim_unicode(dictionary.substr(start, end - start));
        if (!word.empty()) words.push_back(std::move(word));
    };
    for (std::size_t i = 0; i < dictionary.size();) {
        if (std::size_t len = separator_length(dictionary, i)) {
            take(i);
            i += len;
            start = i;
        } else {
            ++i;
        }
    }
    // The last word has no separator after it.
    take(dictionary.size());
    return words;
}

std::string engine_prompt(std::string_view dictionary) {
    std::string prompt;
    std::size_t chars = 0;
    for (const std::string& word : dictionary_words(dictionary)) {
        const std::size_t word_chars = count_code_points(word);
        // Only the words' characters count, not the "、" between them. Words of 300 and 199
        // characters both fit (499); with 300 and 200 the second one ends the prompt.
        if (chars + word_chars >= kPromptLimit) break;
        if (!prompt.empty()) prompt += "、";
        prompt += word;
        chars += word_chars;
    }
    return prompt;
}

int engine_thread_count_for(unsigned processors) {
    // The cap keeps the count within int. 8 processors give 6 threads, 2 give 1, and an unknown
    // count of 0 is taken as 4 and gives 2.
    const int p = processors == 0 ? 4 : static_cast<int>(std::min(processors, 1u << 20));
    return std::max(p - 2, 1);
}

int engine_thread_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned count = 0;
    // On failure count stays 0, which engine_thread_count_for replaces with its default.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) count = static_cast<unsigned>(CPU_COUNT(&set));
    return engine_thread_count_for(count);
}

std::vector<std::string> engine_arguments(const EnginePaths& paths, const std::filesystem::path& recording,
                                          std::string_view language, std::string_view dictionary,
                                          int threads) {
    // Each value is an element of its own, so spaces in a path or the prompt need no quoting.
    std::vector<std::string> args = {"-m", paths.model.string(), "-f", recording.string(), "-nt", "-np",
                                     "-t", std::to_string(threads), "-bs", "1"};
    // "auto" is passed as well: the engine's own default is English, so leaving the argument out
    // would force English on a user who asked for detection.
    args.push_back("-l");
    args.emplace_back(language);
    if (std::string prompt = engine_prompt(dictionary); !prompt.empty()) {
        args.push_back("--prompt");
        args.push_back(std::move(prompt));
    }
    return args;
}

Result<std::string> run_engine(const EnginePaths& paths, const std::filesystem::path& recording,
                               std::string_view language, std::string_view dictionary) {
    const auto args = engine_arguments(paths, recording, language, dictionary, engine_thread_count());
    std::error_code ec;
    // Made absolute because its parent becomes the child's working folder; a bare file name would
    // have an empty parent.
    std::filesystem::path engine = std::filesystem::absolute(paths.engine, ec);
    if (ec) return fail("whisper-cli 実行失敗: " + ec.message());
    auto run = run_process(engine, args, engine.parent_path(), kEngineNiceIncrement);
    if (!run) return fail("whisper-cli 実行失敗: " + run.error());
    if (run->exit_code != 0) return fail("whisper-cli 異常終了: " + trim_unicode(lossy_utf8(run->err)));
    return clean_transcript(run->out);
}

std::vector<std::string> transcript_lines(std::string_view output) {
    const std::string text = lossy_utf8(output);
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Runs up to start == size, so text after the last line feed is still taken. After a final
    // line feed that piece is empty and is dropped.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string::npos;
        if (last) end = text.size();
        std::string_view raw(text.data() + start, end - start);
        if (!last && raw.ends_with('\r')) raw.remove_suffix(1);
        std::string line = trim_unicode(raw);
        if (!line.empty() && !is_annotation(line)) lines.push_back(std::move(line));
        if (last) break;
        start = end + 1;
    }
    return lines;
}

std::string clean_transcript(std::string_view output) {
    std::string joined;
    // The lines "[音楽]", "今日は" and "晴れ" give "今日は晴れ".
    for (const std::string& line : transcript_lines(output)) joined += line;
    return trim_unicode(joined);
}

}  // namespace zirv
