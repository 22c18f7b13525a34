/*
 * Builds small folder trees on disk and checks what the engine lookup says about them: which
 * engine file is picked, which models count as installed, and the exact messages and JSON made
 * from both. Trees are written in a short notation read by TempTree: a trailing slash makes a
 * folder, a trailing bar a FIFO, an arrow a symbolic link, and anything else a file. The same
 * rules are asked through several functions, so a change to the search order or to what counts as
 * a model shows up in more than one test. Messages are compared whole, Japanese text and blanks
 * included.
 */
#include "engine/locator.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/temp_tree.h"

namespace zirv {
namespace {

using test::TempTree;

// One tree and the engine expected in it. The entries often list the losing candidate first, as in
// NamesInOrder, where bin/main is made before bin/main.exe, so creation order cannot be what
// decides.
struct TreeCase {
    const char* name;
    std::vector<const char*> entries;
    // No value means that no engine may be found in the tree.
    std::optional<const char*> expected;  // relative to the application folder
};
// GoogleTest finds this by the argument's namespace, so it must stay beside TreeCase. Without it a
// failing case would be printed as raw bytes.
void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }


class FindEngine : public testing::TestWithParam<TreeCase> {};

// Candidates are compared by full path, so a hit in the wrong folder fails even when the file name
// is right.
TEST_P(FindEngine, PicksTheFirstCandidateInSearchOrder) {
    TempTree app;
    for (const char* e : GetParam().entries) app.make(e);
    const auto found = find_engine(app.root());
    // The value is asserted before it is read, since dereferencing an empty optional is undefined.
    if (GetParam().expected) {
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(*found, app.root() / *GetParam().expected);
    } else {
        // The streamed value is evaluated only when the expectation fails, and then there is a
        // path to show, so an empty optional is not dereferenced.
        EXPECT_FALSE(found.has_value()) << *found;
    }
}

// Together the cases fix the order: bin-cuda with its direct subfolders comes before bin, a base
// folder before its subfolders, and subfolders go by byte order, so "B" (0x42) precedes "a"
// (0x61). One folder is searched for all names before the next: bin/a/main beats
// bin/b/whisper-cli.exe. Entries such as "bin/a->a" are links to themselves, which cannot be
// resolved, and the search must go on past them. The last argument turns each case name into a
// test name, so names must be unique and hold no blanks or hyphens.
INSTANTIATE_TEST_SUITE_P(
    Trees, FindEngine,
    testing::Values(
        TreeCase{"NothingInstalled", {}, std::nullopt},
        TreeCase{"CudaBeforeCpu", {"bin/whisper-cli", "bin-cuda/whisper-cli"}, "bin-cuda/whisper-cli"},
        TreeCase{"NamesInOrder", {"bin/main", "bin/whisper-cli", "bin/main.exe"}, "bin/main.exe"},
        TreeCase{"WindowsNameFirst", {"bin/whisper-cli", "bin/whisper-cli.exe"}, "bin/whisper-cli.exe"},
        TreeCase{"BaseBeforeSubFolder", {"bin/main.exe", "bin/sub/whisper-cli.exe"}, "bin/main.exe"},
        TreeCase{"SubFoldersByName", {"bin/b/whisper-cli.exe", "bin/a/whisper-cli.exe"}, "bin/a/whisper-cli.exe"},
        TreeCase{"UpperCaseSortsFirst", {"bin/a/whisper-cli.exe", "bin/B/whisper-cli.exe"}, "bin/B/whisper-cli.exe"},
        TreeCase{"SubFolderOrderBeforeNameOrder", {"bin/b/whisper-cli.exe", "bin/a/main"}, "bin/a/main"},
        TreeCase{"CudaSubFolderBeforeCpuBase", {"bin/whisper-cli.exe", "bin-cuda/x/main"}, "bin-cuda/x/main"},
        TreeCase{"TwoLevelsDownIsNotSearched", {"bin/x/y/whisper-cli"}, std::nullopt},
        TreeCase{"EmptyCudaFolderFallsBackToCpu", {"bin-cuda/", "bin/whisper-cli"}, "bin/whisper-cli"},
        TreeCase{"AFolderNamedLikeTheEngineIsNone", {"bin/whisper-cli/"}, std::nullopt},
        TreeCase{"AFifoNamedLikeTheEngineIsPassedOver", {"bin/whisper-cli|", "bin/main"}, "bin/main"},
        TreeCase{"ALinkToADeviceIsPassedOver", {"bin-cuda/whisper-cli->/dev/null", "bin/main"}, "bin/main"},
        TreeCase{"ALinkToAFifoIsPassedOver", {"fifo|", "bin/main->../fifo", "bin/a/main"}, "bin/a/main"},
        TreeCase{"ASubFolderNamedLikeTheEngineIsPassedOver", {"bin/a/main/", "bin/b/main"}, "bin/b/main"},
        TreeCase{"LinkedSubFolderIsFollowed", {"elsewhere/whisper-cli", "bin/l->../elsewhere"}, "bin/l/whisper-cli"},
        TreeCase{"LinkedEngineIsFollowed", {"real", "bin/main->../real"}, "bin/main"},
        TreeCase{"DanglingLinkIsAbsent", {"bin/whisper-cli->nowhere", "bin/main"}, "bin/main"},
        TreeCase{"FilesAreNotSubFolders", {"bin/a", "bin/b/main"}, "bin/b/main"},
        TreeCase{"UnlistableBaseIsSkipped", {"bin-cuda->bin-cuda", "bin/main"}, "bin/main"},
        TreeCase{"UnreadableEntryIsSkipped", {"bin/a->a", "bin/b/main"}, "bin/b/main"},
        TreeCase{"BaseThatIsAFile", {"bin-cuda", "bin/sub/main"}, "bin/sub/main"}),
    [](const auto& info) { return std::string(info.param.name); });

// The engine lies one folder down, to show that the path returned is the place where it was found
// and not just the base folder.
TEST(ResolveEngine, EngineAndModelPaths) {
    TempTree app;
    app.make("bin/sub/whisper-cli");
    app.make("models/ggml-small.bin");
    auto paths = resolve_engine(app.root(), "small");
    ASSERT_TRUE(paths.ok()) << paths.error();
    EXPECT_EQ(paths->engine, app.root() / "bin/sub/whisper-cli");
    EXPECT_EQ(paths->model, app.root() / "models/ggml-small.bin");
}

// The engine is looked for first: with none in reach the error speaks of the engine alone,
// although the model is there. It names bin even though only bin-cuda exists as a candidate folder
// beside it.
TEST(ResolveEngine, WithoutEngineNamesTheCpuFolderAndIgnoresTheModel) {
    TempTree app;
    app.make("bin-cuda/");
    // Two levels below bin, one deeper than the search goes.
    app.make("bin/x/y/whisper-cli");
    app.make("models/ggml-small.bin");
    auto paths = resolve_engine(app.root(), "small");
    ASSERT_FALSE(paths.ok());
    EXPECT_EQ(paths.error(), "whisper-cli が見つかりません（" + (app.root() / "bin").string() + " に配置）");
}

// The engine must be present here, or its own error would come first.
TEST(ResolveEngine, MissingModelNamesTheExpectedFile) {
    TempTree app;
    app.make("bin/main");
    auto paths = resolve_engine(app.root(), "medium");
    ASSERT_FALSE(paths.ok());
    EXPECT_EQ(paths.error(), "モデルが見つかりません: " + (app.root() / "models/ggml-medium.bin").string());
}

// Each name, put into the file name pattern, leads to a file that does exist, so a plain existence
// check would accept it. The names must be refused for their separators or double dots, and
// refused in the same way by every function asked here.
TEST(ResolveEngine, ModelNamesThatLeaveTheModelsFolderAreNeverInstalled) {
    TempTree app;
    app.make("bin/main");
    app.make("models/ggml-x/../ggml-y.bin");  // so "x/../ggml-y" would name a real file
    // Makes a folder called "ggml-.." holding outside.bin, which is where the name "../outside"
    // leads.
    app.make("models/ggml-../outside.bin");
    // On Linux a backslash is an ordinary character in a file name, so this is a single file
    // directly in models.
    app.make("models/ggml-a\\b.bin");
    app.make("models/ggml-a..b.bin");
    for (const char* name : {"x/../ggml-y", "../outside", "a\\b", "a..b"}) {
        auto paths = resolve_engine(app.root(), name);
        ASSERT_FALSE(paths.ok()) << name;
        // The refusal reads just like the error for an absent model, with the name inserted
        // unchanged.
        EXPECT_EQ(paths.error(), "モデルが見つかりません: " + model_path(app.root(), name).string()) << name;
        EXPECT_FALSE(model_file_exists(app.root(), name)) << name;
        EXPECT_EQ(engine_description(app.root(), name), "CPU（モデル未取得）") << name;
    }
    // Only ggml-y.bin remains. The files for "a\b" and "a..b" lie directly in the folder, yet they
    // are left out of the list too, so it offers no name that the other functions would refuse.
    EXPECT_EQ(installed_models(app.root()), std::vector<std::string>{"y"});
}

// Building a path does no checking: even an empty name gives "ggml-.bin". Refusing bad names is
// left to the functions that ask whether a model is installed.
TEST(ModelPath, InsertsTheNameUnchanged) {
    EXPECT_EQ(models_dir("/h/.zirv"), std::filesystem::path("/h/.zirv/models"));
    EXPECT_EQ(model_path("/h/.zirv", "large-v3"), std::filesystem::path("/h/.zirv/models/ggml-large-v3.bin"));
    EXPECT_EQ(model_path("/h/.zirv", ""), std::filesystem::path("/h/.zirv/models/ggml-.bin"));
}

// The name is what stands between "ggml-" and ".bin", matched with case, so GGML-tiny.bin and
// ggml.bin drop out while ggml-.bin gives an empty name. The folder, the FIFO, the dangling link
// and the link to a device drop out because they do not lead to a regular file.
TEST(InstalledModels, KeepsExactlyTheGgmlBinNamesInByteOrder) {
    TempTree app;
    for (const char* e : {"models/ggml-small.bin", "models/ggml-base.bin", "models/GGML-tiny.bin",
                          "models/ggml-medium.part", "models/ggml-.bin", "models/ggml-folder.bin/",
                          "models/ggml-Zeta.bin", "models/ggml-x.bin.tmp", "models/ggml.bin",
                          "models/ggml-\xff.bin", "models/ggml-dangling.bin->nowhere",
                          "models/ggml-linked.bin->ggml-base.bin", "models/ggml-fifo.bin|",
                          "models/ggml-device.bin->/dev/null"})
        app.make(e);
    // In byte order "Zeta" (0x5A) comes before "base" (0x62). The byte 0xFF is not valid UTF-8 and
    // comes back as the replacement character U+FFFD, whose three bytes end the list.
    EXPECT_EQ(installed_models(app.root()),
              (std::vector<std::string>{"", "Zeta", "base", "linked", "small", "\xEF\xBF\xBD"}));
}

// A folder that cannot be listed gives an empty list and not an exception, whether models is
// absent, is a file, or the application folder itself is missing.
TEST(InstalledModels, MissingOrUnlistableFolderGivesNone) {
    TempTree app;
    EXPECT_TRUE(installed_models(app.root()).empty());
    app.make("models");  // a file, not a folder
    EXPECT_TRUE(installed_models(app.root()).empty());
    EXPECT_TRUE(installed_models(app.root() / "missing").empty());
}

// A whole path component must equal "bin-cuda", ignoring case. A search for the text alone would
// wrongly accept "bin-cuda2" and "bin-cuda-x".
TEST(IsCudaEngine, LooksForABinCudaComponent) {
    struct Case {
        const char* path;
        bool cuda;
    };
    for (const Case& c : {Case{"/h/.zirv/bin-cuda/whisper-cli", true}, Case{"/h/.zirv/BIN-CUDA/x/main", true},
                          Case{"/h/.zirv/Bin-Cuda/main", true}, Case{"/h/.zirv/bin-cuda2/main", false},
                          Case{"/h/.zirv/bin/main", false}, Case{"/h/bin-cuda-x/bin/main", false},
                          Case{"bin-cuda", true}, Case{"", false}})
        EXPECT_EQ(is_cuda_engine(c.path), c.cuda) << c.path;
}

// The backend follows the engine that was picked, not the folders present: an empty bin-cuda still
// gives "CPU". Without an engine the model is not mentioned, and a folder or FIFO under the
// model's name counts as no model.
TEST(EngineDescription, NamesBackendAndMissingModel) {
    struct Case {
        std::vector<const char*> entries;
        const char* expected;
    };
    for (const Case& c : {Case{{"models/ggml-small.bin"}, "未設定"},
                          Case{{"bin-cuda/whisper-cli", "bin/whisper-cli", "models/ggml-small.bin"}, "GPU (CUDA)"},
                          Case{{"bin-cuda/", "bin/whisper-cli", "models/ggml-small.bin"}, "CPU"},
                          Case{{"bin/whisper-cli"}, "CPU（モデル未取得）"},
                          Case{{"bin-cuda/a/main"}, "GPU (CUDA)（モデル未取得）"},
                          Case{{"bin/main", "models/ggml-small.bin/"}, "CPU（モデル未取得）"},
                          Case{{"bin/main", "models/ggml-small.bin|"}, "CPU（モデル未取得）"}}) {
        // A fresh tree for each case, so entries of an earlier one cannot satisfy a later one.
        TempTree app;
        for (const char* e : c.entries) app.make(e);
        EXPECT_EQ(engine_description(app.root(), "small"), c.expected) << c.expected;
    }
}

// Both streams are captured, so the test also fails if the line is repeated on standard error. The
// backend is spelled "GPU(CUDA)" here, without the blank that engine_description puts in.
TEST(CheckWhisper, ReadyLineOnStandardOutput) {
    TempTree app;
    app.make("bin-cuda/v1/whisper-cli");
    app.make("models/ggml-base.bin");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    check_whisper(app.root(), "base");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string errs = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "[whisper] 準備OK  backend=GPU(CUDA)  bin=" + (app.root() / "bin-cuda/v1/whisper-cli").string() +
                       "  model=" + (app.root() / "models/ggml-base.bin").string() + "\n");
    EXPECT_EQ(errs, "");
}

// The text after the prefix is the error resolve_engine gives for a missing model, so changing
// that message changes this line too.
TEST(CheckWhisper, NotReadyLineOnStandardError) {
    TempTree app;
    app.make("bin/main");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    check_whisper(app.root(), "base");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string errs = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_EQ(errs, "[whisper] 準備未完了: モデルが見つかりません: " +
                        (app.root() / "models/ggml-base.bin").string() + "\n");
}

// An empty bin-cuda folder is enough for gpu_ready, although the engine found is the one in bin.
// The installed names come back sorted, not in the order the files were made.
TEST(SetupStatus, ReplyForAFullTree) {
    TempTree app;
    for (const char* e : {"bin-cuda/", "bin/whisper-cli", "models/ggml-large-v3.bin", "models/ggml-base.bin"})
        app.make(e);
    const SetupStatus s = setup_status(app.root(), "large-v3");
    EXPECT_EQ(setup_status_json(s),
              R"({"engine_ready":true,"gpu_ready":true,"model_ready":true,"model":"large-v3",)"
              R"("installed_models":["base","large-v3"]})");
}

// The model asked for is repeated in the reply even when it is missing, and the list is an empty
// array, not null.
TEST(SetupStatus, ReplyForAnEmptyFolder) {
    TempTree app;
    EXPECT_EQ(setup_status_json(setup_status(app.root(), "small")),
              R"({"engine_ready":false,"gpu_ready":false,"model_ready":false,"model":"small","installed_models":[]})");
}

// Names are compared without folding case or trimming blanks.
TEST(SetupStatus, ModelMustMatchAnInstalledNameExactly) {
    TempTree app;
    app.make("models/ggml-small.bin");
    for (const char* model : {"Small", "small ", "", "../models/ggml-small"})
        EXPECT_FALSE(setup_status(app.root(), model).model_ready) << model;
    EXPECT_TRUE(setup_status(app.root(), "small").model_ready);
}

// Only a regular file (links followed) is an installed model. Anything else under the model's
// name is missing to every question about it, exactly as no file is: the engine would block for
// good reading a FIFO, and can load neither a folder nor a device. All of it answers without
// opening anything.
TEST(ModelThatIsNoFile, IsMissingEverywhere) {
    // Five things that are not regular files: a FIFO, a folder, and links to a device, a FIFO and
    // a folder.
    const char* kinds[] = {"models/ggml-small.bin|", "models/ggml-small.bin/", "models/ggml-small.bin->/dev/null",
                           "models/ggml-small.bin->../fifo", "models/ggml-small.bin->../folder"};
    for (const char* kind : kinds) {
        SCOPED_TRACE(kind);
        TempTree app;
        // ggml-base.bin is an ordinary model kept beside the odd one, so the checks also show that
        // one bad entry does not empty the list.
        for (const char* e : {"bin/whisper-cli", "fifo|", "folder/", "models/ggml-base.bin", kind}) app.make(e);
        const std::string model = (app.root() / "models/ggml-small.bin").string();

        const SetupStatus status = setup_status(app.root(), "small");
        EXPECT_FALSE(status.model_ready);
        EXPECT_EQ(status.installed_models, std::vector<std::string>{"base"});
        const auto catalog = model_catalog(app.root());
        ASSERT_EQ(catalog.size(), 3u);
        // Row 1 is "small" in the catalog's fixed order of base, small, medium. The size is
        // asserted first so that this index is valid.
        EXPECT_FALSE(catalog[1].installed);
        EXPECT_FALSE(model_file_exists(app.root(), "small"));
        auto paths = resolve_engine(app.root(), "small");
        ASSERT_FALSE(paths.ok());
        EXPECT_EQ(paths.error(), "モデルが見つかりません: " + model);
        EXPECT_EQ(engine_description(app.root(), "small"), "CPU（モデル未取得）");
        testing::internal::CaptureStderr();
        check_whisper(app.root(), "small");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[whisper] 準備未完了: モデルが見つかりません: " + model + "\n");
    }
    // The counterpart to the loop: a link is judged by its target, so not every link may be
    // refused.
    TempTree app;
    for (const char* e : {"bin/whisper-cli", "real.bin", "models/ggml-small.bin->../real.bin"}) app.make(e);
    EXPECT_TRUE(setup_status(app.root(), "small").model_ready) << "a link to a regular file is the model";
    EXPECT_TRUE(resolve_engine(app.root(), "small").ok());
}

// The catalog has fixed rows, and only the installed flag depends on the disk. GGML-tiny.bin adds
// no row, and the partial download leaves medium uninstalled while its size is still given.
TEST(ModelCatalog, MarksInstalledRowsInFixedOrder) {
    TempTree app;
    for (const char* e : {"models/ggml-small.bin", "models/ggml-base.bin", "models/GGML-tiny.bin",
                          "models/ggml-medium.part"})
        app.make(e);
    EXPECT_EQ(model_catalog_json(model_catalog(app.root())),
              R"([{"name":"base","label":"base（速い・粗い）","size_mb":148,"installed":true},)"
              R"({"name":"small","label":"small（バランス・推奨）","size_mb":466,"installed":true},)"
              R"({"name":"medium","label":"medium（重い・高精度）","size_mb":1500,"installed":false}])");
}

}  // namespace
}  // namespace zirv
