// A throw-away folder for tests that need real files, links and folders.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace zirv::test {

// Owns one uniquely named folder from construction to destruction; paths taken from it are valid
// only that long.
class TempTree {
public:
    TempTree() {
        // mkdtemp overwrites the six X characters in place, so it needs a writable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "zirv-engine-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
    }
    ~TempTree() {
        std::error_code ec;
        // The overload with an error code is used because a destructor must not throw.
        std::filesystem::remove_all(root_, ec);
    }
    // A copy would delete the same folder while the other object still uses it.
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::filesystem::path& root() const { return root_; }

    // "a/b" makes a file (and its folders), "a/b/" a folder, "a/b|" a FIFO, "a/b->target" a
    // symbolic link.
    void make(std::string_view layout) const {
        // The order of these checks matters: "a->b/" becomes a link to "b/", not a folder.
        if (layout.ends_with('|')) {
            const std::filesystem::path fifo = root_ / std::string(layout.substr(0, layout.size() - 1));
            std::filesystem::create_directories(fifo.parent_path());
            if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + fifo.string());
        } else if (auto arrow = layout.find("->"); arrow != std::string_view::npos) {
            const std::filesystem::path link = root_ / std::string(layout.substr(0, arrow));
            std::filesystem::create_directories(link.parent_path());
            // The target is stored as written, so a relative one counts from the link's folder and
            // may dangle.
            std::filesystem::create_symlink(std::string(layout.substr(arrow + 2)), link);
        } else if (layout.ends_with('/')) {
            std::filesystem::create_directories(root_ / std::string(layout));
        } else {
            write(layout, "x");
        }
    }

    void write(std::string_view rel, std::string_view content) const {
        const std::filesystem::path file = root_ / std::string(rel);
        std::filesystem::create_directories(file.parent_path());
        // Replaces earlier content; the temporary stream closes, and so flushes, at the end of the
        // statement.
        std::ofstream(file, std::ios::binary) << content;
    }

private:
    std::filesystem::path root_;
};

}  // namespace zirv::test
