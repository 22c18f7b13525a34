// A fresh folder under /tmp for one test, removed with everything in it afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>
#include <algorithm>

namespace zirv::test {

class TempFolder {
public:
    TempFolder() {
        // mkdtemp writes the chosen name over the six X's in place, so the template must be a
        // writable string, and path_ is taken from it only afterwards.
        std::string tmpl = (std::filesystem::temp_directory_path() / "zirv-test-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempFolder() {
        // With an error_code, remove_all does not throw filesystem errors out of the destructor; a
        // folder that can't be removed just stays behind.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // Each object removes its folder when it goes, so a copy would delete the folder under the
    // other one.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A file that can't be opened reads as an empty string, the same as an empty file.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary);
    out << content;
}

// Names in a folder, sorted.
inline std::vector<std::string> folder_names(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace zirv::test
