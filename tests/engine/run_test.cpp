#include "engine/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "config/recent_events.h"
#include "engine/process.h"
#include "engine/recording_file.h"
#include "engine/temp_tree.h"

namespace zirv {
namespace {

using test::TempTree;

// ---- dictionary words and prompt

struct DictionaryCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold just
    // letters, digits and underscores, as GoogleTest requires.
    const char* name;
    std::string dictionary;
    std::vector<std::string> words;
    // Words joined with "、", cut off before the first word that would bring the total to 500
    // characters.
    std::string prompt;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures;
// without it the struct would be shown as raw bytes.
void PrintTo(const DictionaryCase& c, std::ostream* os) { *os << c.name; }


class Dictionary : public testing::TestWithParam<DictionaryCase> {};

// Both functions get the same input, so a word left out of the prompt must still be in the word
// list.
TEST_P(Dictionary, WordsAndPrompt) {
    EXPECT_EQ(dictionary_words(GetParam().dictionary), GetParam().words);
    EXPECT_EQ(engine_prompt(GetParam().dictionary), GetParam().prompt);
}

// Lengths around the prompt's limit: 499 characters still fit, 500 do not, and 300 + 250 = 550
// forces a stop after the first word.
const std::string k300(300, 'a');
const std::string k250(250, 'b');
const std::string k499(499, 'c');
const std::string k500(500, 'd');
// Needed for characters such as "あ", which take three bytes in UTF-8 and so cannot be repeated
// with std::string's count and char constructor.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The last case holds 250 + 249 = 499 characters and fits, although it is 1497 bytes long and the
// separator, if counted, would make it 500. After 300 characters, "x" would still fit, but the 250
// before it did not, so the prompt ends there.
INSTANTIATE_TEST_SUITE_P(
    Cases, Dictionary,
    testing::Values(
        DictionaryCase{"AllSeparators", "東京, 大阪、京都\n\n名古屋，", {"東京", "大阪", "京都", "名古屋"},
                       "東京、大阪、京都、名古屋"},
        DictionaryCase{"Empty", "", {}, ""},
        DictionaryCase{"Blank", " \t\u3000\r\n ,、", {}, ""},
        DictionaryCase{"TrimsUnicodeSpaceKeepsInnerBlanks", "\u3000New York\u3000\r\n  ZIRV ",
                       {"New York", "ZIRV"}, "New York、ZIRV"},
        DictionaryCase{"KeepsOrderAndDuplicates", "b,a,b", {"b", "a", "b"}, "b、a、b"},
        DictionaryCase{"LaterWordsAreNotTriedOnceOneDoesNotFit", k300 + "," + k250 + ",x", {k300, k250, "x"}, k300},
        DictionaryCase{"FirstWordOf500GivesNoPrompt", k500 + ",x", {k500, "x"}, ""},
        DictionaryCase{"SeparatorsDoNotCount", k499 + ",x", {k499, "x"}, k499},
        DictionaryCase{"CountsCharactersNotBytes", repeat("あ", 250) + "\n" + repeat("い", 249),
                       {repeat("あ", 250), repeat("い", 249)}, repeat("あ", 250) + "、" + repeat("い", 249)}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- threads and arguments

TEST(EngineThreadCount, TwoFewerThanTheProcessorsAtLeastOne) {
    // From one processor up the result is max(1, n - 2): 3 gives 1, 8 gives 6. Zero is what the
    // standard library reports when the number is unknown, and it gives the same 2 threads as four
    // processors.
    const std::pair<unsigned, int> cases[] = {{0, 2}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {8, 6}, {64, 62}};
    for (auto [processors, threads] : cases) EXPECT_EQ(engine_thread_count_for(processors), threads) << processors;
    // The real count depends on the machine running the test, so just the lower bound can be
    // checked.
    EXPECT_GE(engine_thread_count(), 1);
}

TEST(EngineArguments, TwoProcessorsGiveOneThread) {
    const EnginePaths paths{"/e/bin/whisper-cli", "/e/models/ggml-small.bin"};
    // Two processors give max(1, 2 - 2) = 1, hence the "1" after "-t". The empty dictionary leaves
    // out the "--prompt" pair, so the list ends with the language.
    EXPECT_EQ(engine_arguments(paths, "/t/zirv_last.wav", "ja", "", engine_thread_count_for(2)),
              (std::vector<std::string>{"-m", "/e/models/ggml-small.bin", "-f", "/t/zirv_last.wav", "-nt", "-np", "-t",
                                        "1", "-bs", "1", "-l", "ja"}));
}

// ---- output cleaning

struct CleanCase {
    const char* name;
    std::string output;
    // Lines that survive the filter, trimmed and in their original order; text is the same lines
    // joined with nothing between them.
    std::vector<std::string> lines;
    std::string text;
};
void PrintTo(const CleanCase& c, std::ostream* os) { *os << c.name; }


class Cleaning : public testing::TestWithParam<CleanCase> {};

TEST_P(Cleaning, KeptLinesAndText) {
    EXPECT_EQ(transcript_lines(GetParam().output), GetParam().lines);
    EXPECT_EQ(clean_transcript(GetParam().output), GetParam().text);
}

// A trimmed line is dropped when it is empty, or when it has at least two characters and the first
// and last form a pair. So "()" goes but "[" stays, "[a] x [b]" goes whatever stands in the
// middle, and "(a]" stays because its ends do not match. Each invalid byte becomes one U+FFFD, so
// "\xff\xfe" gives two.
INSTANTIATE_TEST_SUITE_P(
    Cases, Cleaning,
    testing::Values(
        CleanCase{"OnlyALabel", " [音楽]\n", {}, ""},
        CleanCase{"OneCharacterLinesStay", "*\n[\n()\n", {"*", "["}, "*["},
        CleanCase{"JoinedWithoutSeparator", "こんにちは\n元気です\n", {"こんにちは", "元気です"}, "こんにちは元気です"},
        CleanCase{"NoBlankBetweenSentences", " Hello.\n World.\n", {"Hello.", "World."}, "Hello.World."},
        CleanCase{"EveryBracketPair", "[a]\n(b)\n（c）\n【d】\n*e*\nf", {"f"}, "f"},
        CleanCase{"OnlyFirstAndLastCharacterCount", "[音楽] こんにちは\n[a] x [b]\n(a]\n", {"[音楽] こんにちは", "(a]"},
                  "[音楽] こんにちは(a]"},
        CleanCase{"CarriageReturnsAndLastLineWithoutLineFeed", "a\r\n\r\n  \r\nb\r\nc", {"a", "b", "c"}, "abc"},
        CleanCase{"IdeographicSpaceIsTrimmed", "\u3000（拍手）\u3000\n\u3000はい\u3000", {"はい"}, "はい"},
        CleanCase{"InvalidBytesAreReplaced", "\xff\xfe ok\n", {"\uFFFD\uFFFD ok"}, "\uFFFD\uFFFD ok"},
        CleanCase{"Empty", "", {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- running the stand-in engine

std::string read_text(const std::filesystem::path& file) {
    // A file that cannot be opened reads as an empty string, because the iterator is at its end
    // from the start.
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Takes NUL as the end of each piece, not as a separator, so an empty argument is kept: "-l\0\0"
// gives "-l" and "". Text after the last NUL is dropped.
std::vector<std::string> split_nul(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == '\0') {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

// An application folder with the stand-in engine in bin/ and a valid recording.
class StandIn : public testing::Test {
protected:
    // Runs before each test on a fresh fixture object, so files ordered or recorded by one test
    // are not seen by the next.
    void SetUp() override {
        engine_dir_ = tree_.root() / "bin";
        std::filesystem::create_directories(engine_dir_);
        std::filesystem::copy_file(ZIRV_SOURCE_DIR "/tests/engine/fixtures/fake-whisper-cli",
                                   engine_dir_ / "whisper-cli");
        tree_.make("models/ggml-small.bin");
        recording_ = tree_.root() / "rec.wav";
        // A fatal failure here makes GoogleTest skip the test's body, so no test runs the engine
        // without its recording.
        ASSERT_TRUE(write_wav_file(recording_, {0.1f, 0.2f}).ok());
    }
    EnginePaths paths() const { return {engine_dir_ / "whisper-cli", tree_.root() / "models/ggml-small.bin"}; }
    // The file stays in place for later runs in the same test, so a loop that needs a different
    // answer has to write it again.
    void order(const char* file, const std::string& content) const { tree_.write(std::string("bin/") + file, content); }
    std::string recorded(const char* file) const { return read_text(engine_dir_ / file); }

    // Owns the folder that the two paths below point into and deletes it when the fixture is
    // destroyed.
    TempTree tree_;
    std::filesystem::path engine_dir_;
    std::filesystem::path recording_;
};

TEST_F(StandIn, ReceivesEachArgumentUnchanged) {
    order("stdout", "\n 認識結果\n");
    struct Case {
        std::string language;
        std::string dictionary;
        std::vector<std::string> tail;  // after "-l"
    };
    // Quotes, tabs and backslashes must arrive untouched, while the dictionary's commas turn into
    // "、". A blank dictionary adds no "--prompt" at all, but an empty language is still passed, as
    // an empty argument.
    for (const Case& c : {Case{"ja", "say \"hi\", a\tb\\c, it's", {"ja", "--prompt", "say \"hi\"、a\tb\\c、it's"}},
                          Case{"auto", "", {"auto"}}, Case{"Auto", " \u3000", {"Auto"}}, Case{"", "", {""}},
                          Case{"en", "東京, 大阪", {"en", "--prompt", "東京、大阪"}}}) {
        auto text = run_engine(paths(), recording_, c.language, c.dictionary);
        ASSERT_TRUE(text.ok()) << text.error();
        EXPECT_EQ(*text, "認識結果");
        // Built from the machine's own thread count, then completed with the case's tail, so the
        // comparison covers the number and order of all arguments.
        std::vector<std::string> expected = {"-m",  paths().model.string(), "-f", recording_.string(), "-nt", "-np",
                                             "-t",  std::to_string(engine_thread_count()), "-bs", "1", "-l"};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(split_nul(recorded("args")), expected) << "language " << c.language;
        EXPECT_EQ(recorded("wav"), "valid\n");
    }
}

TEST_F(StandIn, RunsInItsFolderNicerWithNullInputAndNoStrayDescriptors) {
    // A descriptor that some other part of the process left inheritable must not reach the engine.
    int leaked[2];
    // Plain pipe() sets no close-on-exec flag, so both ends would survive into the engine unless
    // the runner closes them.
    ASSERT_EQ(::pipe(leaked), 0);
    // On Linux the nice value belongs to a thread, so the calling thread's own id is used for the
    // readings before and after the run.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    const int own_nice = ::getpriority(PRIO_PROCESS, tid);

    auto text = run_engine(paths(), recording_, "en", "");
    ::close(leaked[0]);
    ::close(leaked[1]);
    ASSERT_TRUE(text.ok()) << text.error();
    // The temporary folder may lie behind a symbolic link, so the expected path is resolved first.
    EXPECT_EQ(recorded("cwd"), std::filesystem::canonical(engine_dir_).string() + "\n");
    // Linux caps nice at 19, so the expectation also holds when the test itself is started near
    // that value.
    EXPECT_EQ(recorded("nice"), std::to_string(std::min(19, own_nice + kEngineNiceIncrement)) + "\n");
    EXPECT_EQ(::getpriority(PRIO_PROCESS, tid), own_nice) << "the caller's own priority stays";
    EXPECT_EQ(recorded("stdin"), "/dev/null\n");
    EXPECT_EQ(recorded("fds"), "");
}

// Silence is a success with an empty text, not an error: the bracketed label is cleaned away, and
// output on standard error does not matter when the exit code is zero.
TEST_F(StandIn, ZeroExitWithOnlyLabelsIsAnEmptyText) {
    order("stdout", " [BLANK_AUDIO]\n");
    order("stderr", "whisper_init: loading\n");
    auto text = run_engine(paths(), recording_, "ja", "");
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, "");
}

TEST_F(StandIn, NonZeroExitIsAnErrorWithTheTrimmedStandardError) {
    struct Case {
        const char* exit;
        std::string stderr_text;
        std::string error;
    };
    // The fixed prefix keeps its trailing blank even when standard error is empty. The text behind
    // it is trimmed and its invalid bytes replaced, and the "kill" case must be reported in the
    // same form as an exit code.
    for (const Case& c : {Case{"1", "", "whisper-cli 異常終了: "},
                          Case{"3", "  error: failed to load model \n\n", "whisper-cli 異常終了: error: failed to load model"},
                          Case{"2", "bad \xff byte", "whisper-cli 異常終了: bad \uFFFD byte"},
                          Case{"kill", "dying", "whisper-cli 異常終了: dying"}}) {
        order("exit", c.exit);
        order("stderr", c.stderr_text);
        order("stdout", "text that does not count\n");
        auto text = run_engine(paths(), recording_, "ja", "");
        ASSERT_FALSE(text.ok()) << c.exit;
        EXPECT_EQ(text.error(), c.error);
        const auto events = recent_events_snapshot();
        ASSERT_FALSE(events.empty());
        // The list is shared by the whole process and may hold events from earlier rounds, so just
        // the newest one is compared.
        EXPECT_EQ(events.back(), c.error);
    }
}

TEST_F(StandIn, StartFailuresCarryTheSystemsMessage) {
    // A file written through a stream gets no execute permission, which makes starting it fail
    // with "Permission denied".
    tree_.write("bin/not-executable", "#!/bin/sh\n");
    struct Case {
        EnginePaths paths;
        std::string error;
    };
    // In the last case the folder is missing along with the program, so a failure to enter the
    // working folder must give the same message as a missing program.
    for (const Case& c : {Case{{engine_dir_ / "gone", paths().model}, "whisper-cli 実行失敗: No such file or directory"},
                          Case{{engine_dir_ / "not-executable", paths().model}, "whisper-cli 実行失敗: Permission denied"},
                          Case{{tree_.root() / "nowhere/whisper-cli", paths().model},
                               "whisper-cli 実行失敗: No such file or directory"}}) {
        auto text = run_engine(c.paths, recording_, "ja", "");
        ASSERT_FALSE(text.ok());
        EXPECT_EQ(text.error(), c.error);
        const auto events = recent_events_snapshot();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), c.error);
    }
}

// A pipe's buffer is far smaller than this output. A runner that read one pipe to its end before
// the other would leave the engine blocked on the full one, and neither would finish.
TEST_F(StandIn, MegabytesOnBothPipesDoNotDeadlock) {
    order("flood", "2");
    auto text = run_engine(paths(), recording_, "ja", "");
    ASSERT_TRUE(text.ok()) << text.error();
    // Seven of every eight bytes remain: 2097152 / 8 * 7 = 1835008. This fits lines of seven
    // letters whose line feeds are lost when the lines are joined.
    EXPECT_EQ(text->size(), 2u * 1024 * 1024 / 8 * 7);
    EXPECT_EQ(text->find_first_not_of("abcdefg"), std::string::npos);
}

TEST_F(StandIn, OverlappingRunsBothFinish) {
    // The first engine keeps running until the second run has returned: the second run must not
    // wait on the first, and each gets its own output. (That no descriptor of one run reaches
    // another's engine is checked above through the stand-in's descriptor list.)
    TempTree second;
    const auto second_dir = second.root() / "bin";
    std::filesystem::create_directories(second_dir);
    std::filesystem::copy_file(engine_dir_ / "whisper-cli", second_dir / "whisper-cli");
    second.write("bin/stdout", "second\n");
    const auto marker = tree_.root() / "second-done";
    order("wait-for", marker.string());
    order("stdout", "first\n");

    // Starts as an error, so a thread that stored no result cannot pass for a successful run.
    Result<std::string> first_text = err("not run");
    // Writes first_text by reference, so the variable may be read only after join. The loop below
    // waits up to 6000 * 10 ms, about a minute, for the first engine.
    std::thread first([&] { first_text = run_engine(paths(), recording_, "ja", ""); });
    // Start the second run only once the first engine is up (it records its arguments first).
    for (int i = 0; i < 6000 && !std::filesystem::exists(engine_dir_ / "fds"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto second_text = run_engine({second_dir / "whisper-cli", paths().model}, recording_, "ja", "");
    // Has to come before join: the first engine ends only once this file exists.
    tree_.write("second-done", "");
    // The assertions stand after this because a failing ASSERT returns from the test, and
    // destroying a thread that was not joined would terminate the program.
    first.join();
    ASSERT_TRUE(second_text.ok()) << second_text.error();
    EXPECT_EQ(*second_text, "second");
    ASSERT_TRUE(first_text.ok()) << first_text.error();
    EXPECT_EQ(*first_text, "first");
}

// Whether process `pid` still runs: it exists and is no zombie (a process that ended but was not
// collected yet, which this test cannot do for a process that is not its child).
bool still_runs(pid_t pid) {
    // Once the process is gone the file cannot be opened, the text stays empty and the search
    // below returns false.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold blanks or ")", so the last one is
    // the reliable mark. In "12 (a) b) S 1" the state "S" is two characters after it.
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return false;
    const char state = text[close + 2];
    return state != 'Z' && state != 'X';
}

// Polls `done` until it holds or `limit` passes; whether it held.
template <class F>
bool wait_until(F done, std::chrono::seconds limit) {
    // The steady clock is not moved by changes to the system time, so the limit holds.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Nothing the program starts outlives it: however the program ends (here SIGKILL, which leaves it
// no say), the engine it started ends too. The program is a child process of the test that runs
// the engine from a worker thread, as a dictation does; the engine blocks (it waits for a file
// that never comes) until it is ended.
TEST_F(StandIn, TheEngineEndsWithTheProgramThatStartedIt) {
    order("wait-for", (tree_.root() / "never").string());
    // The child gets just the calling thread, so it starts its own worker. It must leave through
    // _exit: returning would run the fixture's destructor and delete the tree that the parent is
    // still using.
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        std::thread worker([&] { (void)run_engine(paths(), recording_, "ja", ""); });
        worker.join();
        ::_exit(0);
    }
    pid_t engine = 0;
    const bool started = wait_until(
        [&] {
            // Opened anew at each poll. While the file is missing or still empty the read fails
            // and polling goes on.
            std::ifstream in(engine_dir_ / "pid");
            return static_cast<bool>(in >> engine) && engine > 0;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(started) << "the engine did not start";
    // Checked before the kill; otherwise an engine that had quit by itself would count as ended by
    // the program's death.
    const bool ran = started && still_runs(engine);
    EXPECT_TRUE(ran) << "the engine " << engine << " ended before the program";

    ::kill(program, SIGKILL);
    // Returns once the killed child is really gone, so the time allowed for the engine starts from
    // there.
    ASSERT_EQ(::waitpid(program, nullptr, 0), program);
    if (!ran) return;
    const bool ended = wait_until([&] { return !still_runs(engine); }, std::chrono::seconds(30));
    EXPECT_TRUE(ended) << "the engine " << engine << " outlived the program that started it";
    // Ends the leftover engine, which would otherwise go on waiting for its file after the test.
    if (!ended) ::kill(engine, SIGKILL);
}

// The program's end stops a run that is under way, and any started after it, so that no engine
// outlives the program. In a child process of its own: the end is for good.
TEST(ProcessEnd, TheProgramsEndStopsRunsUnderWayAndLater) {
    // In this style the child starts the test binary afresh and runs this test up to EXPECT_EXIT,
    // instead of going on from a bare fork, which is risky with threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempTree tree;
    const auto started = tree.root() / "started";
    // The touched file tells the test that the shell is up. The exec then replaces the shell with
    // sleep, so the signal reaches the sleeping process itself and the exit code is 128 + 15 = 143
    // for both runs.
    const std::vector<std::string> args = {"-c", "touch '" + started.string() + "'; exec sleep 600"};
    EXPECT_EXIT(
        {
            ::alarm(30);  // a run the end missed would otherwise hold the child until the test's timeout
            Result<ProcessOutput> first = err("not run");
            std::thread run([&] { first = run_process("/bin/sh", args, tree.root(), 0); });
            (void)wait_until([&] { return std::filesystem::exists(started); }, std::chrono::seconds(20));
            end_started_processes();
            run.join();
            const Result<ProcessOutput> later = run_process("/bin/sh", args, tree.root(), 0);
            const bool stopped = first && first->exit_code == 128 + SIGTERM && later && later->exit_code == 128 + SIGTERM;
            if (!stopped) std::fputs("a run was not stopped by the end\n", stderr);
            std::_Exit(stopped ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zirv
