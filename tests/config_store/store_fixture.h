// A private application folder (USERPROFILE), autostart folder (XDG_CONFIG_HOME) and in-memory
// secret key for the settings-file and settings-command tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "config/settings_file.h"
#include "secret/protector.h"

namespace zirv::test {

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// The file text with every protected payload replaced by "enc:v1:…".
inline std::string without_payloads(const std::string& text) {
    return std::regex_replace(text, std::regex("enc:v1:[0-9a-f]+"), "enc:v1:…");
}

class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zirv-store.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ::setenv("USERPROFILE", (root_ / "home").c_str(), 1);
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        keys_ = std::make_shared<MemoryKeyProvider>();
        previous_ = set_secret_protector(std::make_shared<KeyedProtector>(keys_));
        file_ = root_ / "home" / ".zirv" / "settings.json";
    }
    void TearDown() override {
        set_secret_protector(previous_);
        std::filesystem::remove_all(root_);
    }

    // Files in the application folder other than settings.json (left-over temporary files).
    int stray_files() const {
        int n = 0;
        if (!std::filesystem::exists(file_.parent_path())) return 0;
        for (auto& e : std::filesystem::directory_iterator(file_.parent_path()))
            if (e.path().filename() != "settings.json") ++n;
        return n;
    }

    std::filesystem::path root_, file_;
    std::shared_ptr<MemoryKeyProvider> keys_;
    std::shared_ptr<SecretProtector> previous_;
};

}  // namespace zirv::test
