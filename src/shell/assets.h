// The page's files carried inside the program: a table from exact path ("/index.html") to the
// file's bytes, each stored as one brotli stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace zirv::shell {

struct AssetEntry {
    std::string path;         // begins with "/", compared exactly and case-sensitively
    std::string_view brotli;  // the whole file as one brotli stream
};

class AssetTable {
public:
    AssetTable() = default;

    // An entry whose bytes live elsewhere for the life of the table (the generated tables).
    void add_static(std::string path, std::string_view brotli);
    // An entry whose compressed bytes the table keeps itself.
    void add_owned(std::string path, std::string brotli);
    // Compresses `content` and keeps it (fixtures, tests).
    void add_file(std::string path, std::string_view content);

    const std::vector<AssetEntry>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }

    // Exact lookup; nullptr when the path is not in the table.
    const AssetEntry* find(std::string_view path) const;
    // The decompressed content of one entry, or an error when it is missing or its stream is broken.
    Result<std::string> load(std::string_view path) const;

private:
    std::vector<AssetEntry> entries_;
    std::vector<std::unique_ptr<std::string>> owned_;
};

// The table built from the page's build output (dist/) when the program was compiled; empty when
// there was none.
const AssetTable& embedded_assets();

Result<std::string> brotli_decompress(std::string_view stream);
std::string brotli_compress(std::string_view data);

// The content type sent with an asset, from its file-name extension.
std::string_view content_type_for(std::string_view path);

}  // namespace zirv::shell
