// Safe extraction of a whole ZIP archive below one folder (engine archives, update packages).
//
// Entry names are checked by our own rules, since the ZIP library checks none: "/" and "\" both
// separate parts; a root or drive part and "." parts are dropped; ".." cancels the part before
// it; a name that would climb above the folder or holds NUL ends the extraction with
// "Invalid file path". Symbolic-link entries become links, but a link already on disk is followed
// only when its target stays inside the folder, and at most four links per path. Only stored and
// DEFLATE entries are read, with ZIP64 sizes; every entry's CRC-32 and size are checked, and data
// that ends before its declared size fails the same way as a wrong CRC-32. Unix mode bits are
// applied without set-uid, set-gid, sticky or world-write.
//
// Reader error texts: "i/o error: {}", "invalid Zip archive: {}", "unsupported Zip archive: {}",
// "compression method not supported: {}".
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "util/result.h"

namespace zirv {

class ZipArchive {
public:
    enum class OpenFailure { none, open, read };

    // Opens the file and reads its central directory. On failure `failure` says which step failed
    // and the returned error holds the operating system's text (open) or the reader's text (read).
    static Result<std::unique_ptr<ZipArchive>> open(const std::filesystem::path& file, OpenFailure& failure);

    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    // Extracts every entry, in central-directory order, below `dest` (an existing folder). Stops at
    // the first failing entry with the reader's error text; entries written so far stay.
    Status extract_to(const std::filesystem::path& dest);

private:
    ZipArchive(void* handle, int fd) : handle_(handle), fd_(fd) {}
    void* handle_;
    int fd_;  // the same file, for reading entries' data
};

// The parts of an entry name below the destination, or empty with `invalid` set when the name
// climbs out or holds NUL. A name that reduces to nothing gives no parts and no `invalid`.
std::vector<std::string> zip_entry_parts(std::string_view name, bool& invalid);

}  // namespace zirv
