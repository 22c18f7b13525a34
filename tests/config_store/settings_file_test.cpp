/*
 * Checks how the settings record travels to and from settings.json: where the file lies, what a
 * load makes of missing, damaged or odd files, which bytes a save writes, and what a failed save
 * leaves behind. Many loads go through load(), which returns the record with its console output,
 * so silence is tested as strictly as a message. Saves are judged by the file's text, with
 * without_payloads masking the protected key where its changing bytes would spoil a comparison.
 * Some tests call set_secret_protector to swap the protector that loads and saves use, either for
 * one with no key in memory or for one whose key store fails. That swap has to come before the
 * call it is meant to affect.
 */
#include "config/settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "secret/secret.h"
#include "store_fixture.h"
#include "support/special_files.h"

namespace zirv {
namespace {
namespace fs = std::filesystem;
using test::slurp;
using test::without_payloads;
using test::write_bytes;

class SettingsFileTest : public test::StoreFixture {
protected:
    struct Loaded {
        Settings settings;
        std::string out, err;
    };
    // Captures both streams around a single load_settings call. GoogleTest allows one open capture
    // per stream, so a caller must not have its own capture running when it calls this.
    Loaded load() {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        Loaded l{load_settings(), "", ""};
        l.err = ::testing::internal::GetCapturedStderr();
        l.out = ::testing::internal::GetCapturedStdout();
        return l;
    }
};

// USERPROFILE is tried first, then HOME, then the current folder. A value that is not valid UTF-8
// counts as unset: "/bad/\xff\xfe" falls through to HOME, and a bad HOME falls through to
// "./.zirv". An empty USERPROFILE is taken as it is, so joining it gives ".zirv" with no "./" in
// front; path comparison goes element by element, so the two results are told apart.
TEST_F(SettingsFileTest, AppDirFromTheEnvironment) {
    struct Case {
        std::optional<std::string> userprofile, home;
        fs::path expected;
    } cases[] = {
        {"/users/taro", "/home/taro", "/users/taro/.zirv"},
        {std::nullopt, "/home/taro", "/home/taro/.zirv"},
        {"", "/home/taro", ".zirv"},  // set but empty still counts
        {"/bad/\xff\xfe", "/home/taro", "/home/taro/.zirv"},
        {std::nullopt, "/bad/\xc3", "./.zirv"},
        {std::nullopt, std::nullopt, "./.zirv"},
    };
    for (const auto& c : cases) {
        // Unset and empty are different cases here, so a missing value has to be removed from the
        // environment. Leaving it alone would also let the value of the previous case leak into
        // this one.
        if (c.userprofile) ::setenv("USERPROFILE", c.userprofile->c_str(), 1);
        else ::unsetenv("USERPROFILE");
        if (c.home) ::setenv("HOME", c.home->c_str(), 1);
        else ::unsetenv("HOME");
        EXPECT_EQ(app_dir(), c.expected) << c.userprofile.value_or("(unset)");
        EXPECT_EQ(settings_path(), c.expected / "settings.json");
    }
}

TEST_F(SettingsFileTest, LoadingFilesOfEveryKind) {
    const std::string bom = "\xEF\xBB\xBF";
    const std::string loaded_line = "[config] 設定を読み込み: " + file_.string() + "\n";
    const std::string presets_line = "[config] 整形プリセットが空だったため既定値を復元しました\n";
    // Takes the expected reason from the parser itself, so the table fixes the line around it but
    // not the parser's wording. The text passed in must be one that settings_from_text rejects, as
    // error() is read without a check.
    auto broken = [](std::string_view text) {
        return "[config] 設定が壊れているため既定値を使います: " +
               settings_from_text(text).error() + "\n";
    };
    // Made at run time with the protector that is now in place, since the load can only decrypt
    // what the same key has encrypted.
    auto protected_key = protect_secret("sk-保護");
    ASSERT_TRUE(protected_key.ok());

    Settings f9 = default_settings();
    f9.hotkey = "F9";
    Settings plain_key = default_settings();
    plain_key.ai.api_key = "sk-plain";
    Settings protected_loaded = default_settings();
    protected_loaded.ai.api_key = "sk-保護";
    protected_loaded.ai.enabled = true;
    // Only the key is lost when it cannot be decrypted: the model from the same file still
    // arrives, and api_key stays empty. The payload "abc" has three hex digits, an odd number that
    // cannot form whole bytes, hence the message about the length.
    Settings undecryptable = default_settings();
    undecryptable.model = "medium";

    // One leading BOM is dropped and a second is left for the parser, which is why that case
    // expects the error for bom plus the object. A repeated key is damage, not a case of the last
    // one winning. Invalid UTF-8 differs from other damage: it gives the defaults without any
    // line, as an unreadable file does.
    struct Case {
        const char* name;
        std::optional<std::string> file;  // empty: no file
        Settings expected;
        std::string out, err;
    } cases[] = {
        {"missing", std::nullopt, default_settings(), "", ""},
        {"empty object", "{}", default_settings(), loaded_line, ""},
        {"one BOM", bom + R"({"hotkey":"F9"})", f9, loaded_line, ""},
        {"two BOMs", bom + bom + R"({"hotkey":"F9"})", default_settings(), "",
         broken(bom + R"({"hotkey":"F9"})")},
        {"empty presets", R"({"ai":{"presets":[]}})", default_settings(), loaded_line,
         presets_line},
        {"plain key", R"({"ai":{"api_key":"sk-plain"}})", plain_key, loaded_line, ""},
        {"protected key", R"({"ai":{"enabled":true,"api_key":")" + *protected_key + R"("}})",
         protected_loaded, loaded_line, ""},
        {"undecryptable key", R"({"model":"medium","ai":{"api_key":"enc:v1:abc"}})",
         undecryptable, loaded_line,
         "[secret] 復号できませんでした（入力し直しが必要です）: hex の長さが不正\n"},
        {"damaged", R"({"hotkey": )", default_settings(), "", broken(R"({"hotkey": )")},
        {"duplicate key", R"({"hotkey":"F9","hotkey":"F10"})", default_settings(), "",
         broken(R"({"hotkey":"F9","hotkey":"F10"})")},
        {"empty file", "", default_settings(), "", broken("")},
        {"whitespace only", " \n\t", default_settings(), "", broken(" \n\t")},
        {"invalid UTF-8", "{\"hotkey\":\"\xff\"}", default_settings(), "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes away the whole folder, so that the "missing" case really has no file and nothing
        // from the case before can answer for this one.
        fs::remove_all(file_.parent_path());
        // Tests whether the optional is set, not whether the text is empty: "empty file" writes a
        // file of zero bytes, which counts as damaged, while "missing" writes none and stays
        // silent.
        if (c.file) write_bytes(file_, *c.file);
        Loaded l = load();
        EXPECT_EQ(l.settings, c.expected);
        EXPECT_EQ(l.out, c.out);
        EXPECT_EQ(l.err, c.err);
        // Loading never writes: the file is as it was, or still missing.
        if (c.file) {
            EXPECT_EQ(slurp(file_), *c.file);
        } else {
            EXPECT_FALSE(fs::exists(file_));
        }
    }
}

TEST_F(SettingsFileTest, UnreadableFileGivesDefaultsQuietly) {
    // A folder cannot be read as a file even by root, whereas a file stripped of its permissions
    // could still be.
    fs::create_directories(file_);  // a folder where the file should be
    Loaded l = load();
    EXPECT_EQ(l.settings, default_settings());
    EXPECT_EQ(l.out + l.err, "");
}

TEST_F(SettingsFileTest, ASpecialFileIsAnUnreadableFileNeverAWait) {
    // An unreadable file: the defaults and nothing on the console, at once. A FIFO, also
    // one reached through a link, never holds the start-up; a save then puts a file in its place.
    struct Case {
        const char* name;
        test::Special kind;
        bool through_link;
    } cases[] = {
        {"FIFO", test::Special::fifo, false},
        {"folder", test::Special::folder, false},
        {"link to a FIFO", test::Special::fifo, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_ / "home");
        fs::remove_all(root_ / "elsewhere");
        // For the link case the special file lies outside the application folder and file_ is only
        // a symlink to it, so a check that looks at the link alone would miss the FIFO.
        const fs::path special = c.through_link ? root_ / "elsewhere" / "settings.json" : file_;
        test::plant(special, c.kind);
        if (c.through_link) {
            fs::create_directories(file_.parent_path());
            fs::create_symlink(special, file_);
        }
        // Opening a FIFO for reading normally blocks until a writer appears, so a direct call
        // could hang the whole test run. Here a wait shows up as an empty result and fails the
        // assertion below.
        auto loaded = test::answer_within([&] { return load(); }, {special});
        ASSERT_TRUE(loaded) << "load_settings waited on the " << c.name;
        EXPECT_EQ(loaded->settings, default_settings());
        EXPECT_EQ(loaded->out + loaded->err, "");
        // Saving over a folder is an error instead of a replacement; SaveErrorsNameTheFailedStep
        // covers that.
        if (c.kind == test::Special::fifo) {
            auto saved = test::answer_within([&] { return save_settings(default_settings()); }, {special});
            ASSERT_TRUE(saved) << "save_settings waited on the " << c.name;
            EXPECT_TRUE(saved->ok()) << saved->error();
            // symlink_status does not follow links. In the link case this proves that the save
            // replaced the link itself with a regular file and did not write through it to the
            // FIFO.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file_)));
        }
    }
}

// A file larger than any settings file is a damaged one: the defaults with the line that says so,
// at once (it is never read whole), and the file left as it is until the next save.
TEST_F(SettingsFileTest, AHugeFileIsDamagedAndNeverReadWhole) {
    for (bool through_link : {false, true}) {
        SCOPED_TRACE(through_link ? "through a link" : "the file itself");
        fs::remove_all(root_ / "home");
        fs::remove_all(root_ / "elsewhere");
        const fs::path huge = through_link ? root_ / "elsewhere" / "settings.json" : file_;
        test::plant_huge(huge);
        if (through_link) {
            fs::create_directories(file_.parent_path());
            fs::create_symlink(huge, file_);
        }
        auto loaded = test::answer_within([&] { return load(); });
        ASSERT_TRUE(loaded) << "load_settings did not answer for a 2 GiB file";
        EXPECT_EQ(loaded->settings, default_settings());
        EXPECT_EQ(loaded->out, "");
        // The limit in the message is 16 MiB: 16 * 1024 * 1024 = 16777216.
        EXPECT_EQ(loaded->err, "[config] 設定が壊れているため既定値を使います: file larger than 16777216 bytes\n");
        EXPECT_EQ(fs::file_size(huge), static_cast<std::uintmax_t>(test::kHugeFileSize));
        // A peak does not fall when memory is freed, so a whole read would still show after the
        // load has returned. Half the file size leaves room for what the rest of the process has
        // used.
        EXPECT_LT(test::peak_resident_bytes(), test::kHugeFileSize / 2) << "the file was read whole";
    }
}

TEST_F(SettingsFileTest, DefaultRecordIsWrittenInTheExactLayout) {
    // Fixes the order of the fields, the two-space indent, Japanese text written unescaped and the
    // lack of a newline after the last brace. Changing a default or adding a field means changing
    // this text too.
    const std::string expected =
        "{\n"
        "  \"hotkey\": \"AltRight\",\n"
        "  \"mode\": \"hold\",\n"
        "  \"language\": \"ja\",\n"
        "  \"model\": \"small\",\n"
        "  \"dictionary\": \"\",\n"
        "  \"launch_at_login\": false,\n"
        "  \"theme\": \"system\",\n"
        "  \"ui_language\": \"ja\",\n"
        "  \"sound_feedback\": true,\n"
        "  \"auto_enter\": false,\n"
        "  \"restore_clipboard\": true,\n"
        "  \"ai\": {\n"
        "    \"enabled\": false,\n"
        "    \"provider\": \"openai\",\n"
        "    \"base_url\": \"\",\n"
        "    \"model\": \"\",\n"
        "    \"presets\": [\n"
        "      {\n"
        "        \"id\": \"tidy\",\n"
        "        \"name\": \"整える（読みやすく）\",\n"
        "        \"prompt\": \"語順・言い回し・情報量を極力変えずに整える。句読点を補い、漢字とかなを適正化し、明らかな誤変換と「えー」「あの」などのフィラー・言い直しを取り除く。要約・省略・言い換えはしない。\"\n"
        "      },\n"
        "      {\n"
        "        \"id\": \"organize\",\n"
        "        \"name\": \"整理する（要点を整理）\",\n"
        "        \"prompt\": \"口述された考えを、要点を保ったまま論理的な順序に整理する。必要なら短い段落や箇条書きに再構成してよい。ただし**書かれていない内容を補ってはいけない**。話し手が述べた事柄だけで構成する。\"\n"
        "      },\n"
        "      {\n"
        "        \"id\": \"rewrite\",\n"
        "        \"name\": \"リライト（自然な文章へ）\",\n"
        "        \"prompt\": \"意図を保ったまま、自然で明瞭な日本語に書き換える。冗長な繰り返しや言い淀みを整理し、読みやすい言い回しにする。内容の意味を変えたり、新しい情報を足したりしない。\"\n"
        "      },\n"
        "      {\n"
        "        \"id\": \"custom\",\n"
        "        \"name\": \"カスタム\",\n"
        "        \"prompt\": \"\"\n"
        "      }\n"
        "    ],\n"
        "    \"active_preset\": \"tidy\",\n"
        "    \"system_prompt\": \"\",\n"
        "    \"api_key\": \"\"\n"
        "  },\n"
        "  \"replacements\": []\n"
        "}";
    ASSERT_TRUE(save_settings(default_settings()).ok());
    EXPECT_EQ(slurp(file_), expected);
    // An empty key is written as an empty string without encryption, so saving the defaults works
    // even where no key store is available.
    EXPECT_EQ(keys_->fetch_count(), 0);  // no key, no key store

    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions: read and write
    // for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(stray_files(), 0);
}

TEST_F(SettingsFileTest, RulesEscapesAndProtectedKeyInTheFile) {
    Settings s = default_settings();
    s.dictionary = "引用\"と\\改行\nタブ\t制御\x01/";
    // A save writes an empty preset list as it is; the built-in presets come back only on loading,
    // as the "empty presets" case above shows.
    s.ai.presets.clear();
    s.ai.api_key = "sk-テスト";
    s.replacements = {{"えーと", "", true}, {"a\"b", "c", false}};
    ASSERT_TRUE(save_settings(s).ok());
    std::string text = slurp(file_);
    EXPECT_EQ(text.find("sk-テスト"), std::string::npos);
    // The fragments start at a line break, so they check the indent as well. They are searched for
    // in the masked text, where "…" stands in place of the key's payload.
    const std::string fragments[] = {
        "\n  \"dictionary\": \"引用\\\"と\\\\改行\\nタブ\\t制御\\u0001/\",\n",
        "\n    \"presets\": [],\n",
        "\n    \"api_key\": \"enc:v1:…\"\n  },\n",
        "\n  \"replacements\": [\n"
        "    {\n"
        "      \"from\": \"えーと\",\n"
        "      \"to\": \"\",\n"
        "      \"enabled\": true\n"
        "    },\n"
        "    {\n"
        "      \"from\": \"a\\\"b\",\n"
        "      \"to\": \"c\",\n"
        "      \"enabled\": false\n"
        "    }\n"
        "  ]\n}",
    };
    for (const auto& f : fragments) EXPECT_NE(without_payloads(text).find(f), std::string::npos) << f;
    EXPECT_TRUE(text.ends_with("]\n}"));
}

TEST_F(SettingsFileTest, SaveLoadSaveKeepsTheBytesApartFromThePayload) {
    Settings s = default_settings();
    s.hotkey = "F9";
    s.launch_at_login = true;
    s.ai.enabled = true;
    s.ai.provider = "anthropic";
    s.ai.api_key = "sk-日本語キー";
    s.ai.presets.push_back({"mine", "私の", "短く"});
    s.replacements = {{"こんにちわ", "こんにちは", true}};
    ASSERT_TRUE(save_settings(s).ok());
    std::string first = slurp(file_);

    ::testing::internal::CaptureStdout();
    Settings loaded = load_settings();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(loaded, s);

    ASSERT_TRUE(save_settings(loaded).ok());
    std::string second = slurp(file_);
    // Equal files would mean that the same key text was encrypted to the same bytes twice.
    EXPECT_NE(first, second);  // a fresh nonce each time
    EXPECT_EQ(without_payloads(first), without_payloads(second));
}

// Start-up loads the record first and reads the key only once it knows it stays: the first step
// never asks the key store, and a save in between still treats the stored key as loaded.
TEST_F(SettingsFileTest, KeyReadingCanBePutOff) {
    Settings s = default_settings();
    s.theme = "dark";
    s.ai.api_key = "sk-後で";
    ASSERT_TRUE(save_settings(s).ok());
    const std::string stored = slurp(file_);

    set_secret_protector(std::make_shared<KeyedProtector>(keys_));  // no key in memory
    // The save above may already have asked the key store, so the check below compares with this
    // count and not with zero.
    const int fetches = keys_->fetch_count();
    ::testing::internal::CaptureStdout();
    Settings loaded = load_settings_without_key();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[config] 設定を読み込み: " + file_.string() + "\n");
    EXPECT_EQ(keys_->fetch_count(), fetches);
    EXPECT_EQ(loaded.ai.api_key, "");
    EXPECT_EQ(loaded.theme, "dark");
    // The load left the key pending, and this call decrypts it and hands it over. The pending key
    // is used up by that, so a second call gives the empty text.
    EXPECT_EQ(read_loaded_api_key(), "sk-後で");
    EXPECT_EQ(read_loaded_api_key(), "") << "read once";

    // The key store locked, and a save before the key was read: the stored key stays as it was.
    struct LockedKeys : SecretKeyProvider {
        Result<std::optional<SecretKey>> fetch(bool) override { return err("the keyring \"Login\" is locked"); }
    };
    set_secret_protector(std::make_shared<KeyedProtector>(std::make_shared<LockedKeys>()));
    ::testing::internal::CaptureStdout();
    // Loading again makes the stored key pending once more, after the reads above used up the
    // first one. The record has an empty api_key, yet the save below must not take that as a wish
    // to clear the key.
    loaded = load_settings_without_key();
    ::testing::internal::GetCapturedStdout();
    loaded.theme = "light";
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(save_settings(loaded).ok());
    ::testing::internal::GetCapturedStderr();
    // The expected file is the old one with only the theme exchanged; 6 is the length of "dark"
    // with its two quotes. The payload is compared unmasked, so encrypting the key anew would fail
    // here because of its fresh nonce.
    std::string after = stored;
    after.replace(after.find("\"dark\""), 6, "\"light\"");
    EXPECT_EQ(slurp(file_), after);
}

TEST_F(SettingsFileTest, FailedSavesLeaveTheFileAsItWas) {
    ASSERT_TRUE(save_settings(default_settings()).ok());
    const std::string before = slurp(file_);
    Settings s = default_settings();
    s.ai.api_key = "sk-new";
    // A second change beside the key: if the save wrote the other fields before the key failed,
    // the file comparison would show it.
    s.hotkey = "F8";

    struct FailingKeys : SecretKeyProvider {
        Result<std::optional<SecretKey>> fetch(bool) override { return err("no keyring"); }
    };
    set_secret_protector(std::make_shared<KeyedProtector>(std::make_shared<FailingKeys>()));
    Status st = save_settings(s);
    ASSERT_FALSE(st.ok());
    // The caller gets this fixed text; the provider's own "no keyring" is not part of it.
    EXPECT_EQ(st.error(), "CryptProtectData が失敗");
    EXPECT_EQ(slurp(file_), before);
    EXPECT_EQ(stray_files(), 0);
}

TEST_F(SettingsFileTest, SaveErrorsNameTheFailedStep) {
    // The application folder's parent is a plain file.
    write_bytes(root_ / "plainfile", "x");
    ::setenv("USERPROFILE", (root_ / "plainfile").c_str(), 1);
    // The folder to create would be plainfile/.zirv, and nothing can be created below a plain
    // file, so the save fails before it reaches settings.json.
    Status st = save_settings(default_settings());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "設定ディレクトリ作成失敗: Not a directory");

    // settings.json is a folder that cannot be replaced.
    ::setenv("USERPROFILE", (root_ / "home").c_str(), 1);
    // The inner folder makes file_ a folder with content, and its survival is checked below to
    // show that the failed save removed nothing.
    fs::create_directories(file_ / "inside");
    st = save_settings(default_settings());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "設定の保存に失敗: Is a directory");
    EXPECT_TRUE(fs::is_directory(file_ / "inside"));
    // This save fails later than the one above, when the application folder already exists, so it
    // is the one that could leave a half-finished file behind.
    EXPECT_EQ(stray_files(), 0);
}

}  // namespace
}  // namespace zirv
