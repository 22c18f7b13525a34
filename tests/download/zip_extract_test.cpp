/*
 * Checks zip extraction against archives built on the spot by the helpers in zip_fixture.h. One
 * test feeds single entry names to zip_entry_parts(); the rest write an archive, often damage its
 * bytes, then run extract() and compare the exact error text and the files left on disk. The
 * fixture gives each test its own directory, with the destination and a sibling directory that
 * extraction must not reach. Tests that go through several archives empty the destination between
 * rounds, so a file from an earlier round cannot satisfy a later check.
 */
#include "download/zip_extract.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sys/stat.h>
#include <unistd.h>

#include "download/zip_fixture.h"

namespace fs = std::filesystem;

namespace zirv {
namespace {

using test::ZipEntry;

class ZipExtract : public testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep test processes that run side by side out of each
        // other's directories.
        root_ = fs::temp_directory_path() / ("zirv-zip-" + std::to_string(::getpid()) + "-" +
                                             testing::UnitTest::GetInstance()->current_test_info()->name());
        // A crashed run skips TearDown(), and its process id can come round again, so leftovers
        // are cleared first.
        fs::remove_all(root_);
        fs::create_directories(root_ / "dest");
        // A sibling of dest, so a link to "../outside" made in dest resolves here. It has to
        // exist: a write through such a link would otherwise fail by itself and the tests would
        // prove nothing.
        fs::create_directories(root_ / "outside");
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path archive() const { return root_ / "a.zip"; }
    fs::path dest() const { return root_ / "dest"; }

    // Opens and extracts; returns the error text or "" on success.
    std::string extract() {
        // Read only when open() gives no archive. The "open: " and "read: " prefixes mark those
        // failures, while errors from extract_to() come back without a prefix.
        ZipArchive::OpenFailure failure;
        auto z = ZipArchive::open(archive(), failure);
        if (!z) return (failure == ZipArchive::OpenFailure::open ? "open: " : "read: ") + z.error();
        Status s = (*z)->extract_to(dest());
        return s ? "" : s.error();
    }

    fs::path root_;
};

TEST(ZipEntryParts, NameRules) {
    struct Case {
        const char* name;
        bool invalid;
        std::vector<std::string> parts;
    };
    // A ".." takes back the part before it and is invalid once none is left: "a/../x" goes [a],
    // [], [x], while the second ".." of "a/../../x" finds an empty list. A drive prefix is dropped
    // at the front only, so "a/C:/x" keeps "C:" as an ordinary part.
    const Case cases[] = {
        {"bin/whisper-cli", false, {"bin", "whisper-cli"}},
        {"bin\\main.exe", false, {"bin", "main.exe"}},
        {"/x", false, {"x"}},
        {"C:\\x", false, {"x"}},
        {"c:/dir/x", false, {"dir", "x"}},
        {"a/../x", false, {"x"}},
        {"./a/./b", false, {"a", "b"}},
        {"a//b", false, {"a", "b"}},
        {"dir/", false, {"dir"}},
        {"../x", true, {}},
        {"a/../../x", true, {}},
        {"..\\x", true, {}},
        {"a/C:/x", false, {"a", "C:", "x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool invalid = false;
        auto parts = zip_entry_parts(c.name, invalid);
        EXPECT_EQ(invalid, c.invalid);
        // Invalid names are compared too: they must give no parts, not the ones gathered before
        // the bad one.
        EXPECT_EQ(parts, c.parts);
    }
    bool invalid = false;
    // The explicit length keeps the NUL inside the name; as a plain literal in the table above it
    // would end after "a".
    EXPECT_TRUE(zip_entry_parts(std::string("a\0b", 3), invalid).empty());
    EXPECT_TRUE(invalid);
}

TEST_F(ZipExtract, WritesEntriesInTheirOwnLayoutWithModes) {
    // Mode 0, the default, marks an entry as made on a non-Unix host. The backslash entry is also
    // stored uncompressed, so both methods are covered.
    test::write_zip(archive(), {{"Release/", "", 040755},
                                {"Release/whisper-cli", "#!/bin/sh\necho hi\n", 0100755},
                                {"Release\\ggml.dll", std::string(20000, 'g'), 0, false},
                                {"/abs.txt", "abs"},
                                {"C:\\drive.txt", "drive"},
                                {"a/../up.txt", "up"},
                                {"setuid", "s", 0104777}});
    ASSERT_EQ(extract(), "");
    EXPECT_EQ(test::read_bytes(dest() / "Release" / "whisper-cli"), "#!/bin/sh\necho hi\n");
    EXPECT_EQ(test::read_bytes(dest() / "Release" / "ggml.dll"), std::string(20000, 'g'));
    EXPECT_EQ(test::read_bytes(dest() / "abs.txt"), "abs");
    EXPECT_EQ(test::read_bytes(dest() / "drive.txt"), "drive");
    EXPECT_EQ(test::read_bytes(dest() / "up.txt"), "up");
    EXPECT_EQ(::access((dest() / "Release" / "whisper-cli").c_str(), X_OK), 0);
    struct stat st {};
    ASSERT_EQ(::stat((dest() / "setuid").c_str(), &st), 0);
    // The mask removes the file type bits. Of the archived 04777, the setuid bit and write
    // permission for others must be gone while group write stays, which gives 0775.
    EXPECT_EQ(st.st_mode & 07777, 0775u);
}

TEST_F(ZipExtract, ClimbingNamesStopTheExtractionAndWriteNothingOutside) {
    for (const char* bad : {"../x", "a/../../x"}) {
        SCOPED_TRACE(bad);
        fs::remove_all(dest());
        fs::create_directories(dest());
        test::write_zip(archive(), {{"first.txt", "1"}, {bad, "evil"}, {"after.txt", "2"}});
        EXPECT_EQ(extract(), "invalid Zip archive: Invalid file path");
        // Entries are written in archive order and nothing is rolled back: the one before the bad
        // name stays, the one after it is never reached.
        EXPECT_TRUE(fs::exists(dest() / "first.txt"));
        EXPECT_FALSE(fs::exists(dest() / "after.txt"));
        // Both bad names, taken literally from dest, would land here.
        EXPECT_FALSE(fs::exists(root_ / "x"));
        fs::remove(archive());
    }
}

TEST_F(ZipExtract, BrokenArchivesGiveTheReaderTexts) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        std::string error;
    };
    // The patches change the local and the central header alike, so the two never disagree. A
    // central header has two more bytes in front of these fields, hence pairs such as 6 and 8. In
    // 0x0801, bit 0 means encrypted and bit 11, which the writer sets anyway, means a UTF-8 name.
    const Case cases[] = {
        {"NUL in a name", [](const fs::path& f) { test::replace_all_bytes(f, "aXb", std::string("a\0b", 3)); },
         "invalid Zip archive: Invalid file path"},
        {"encrypted", [](const fs::path& f) { test::patch_headers(f, 6, 8, test::le16(0x0801)); },
         "unsupported Zip archive: Password required to decrypt file"},
        {"method 12", [](const fs::path& f) { test::patch_headers(f, 8, 10, test::le16(12)); },
         "compression method not supported: 12"},
        {"bad CRC", [](const fs::path& f) { test::patch_headers(f, 14, 16, std::string("\x01\x02\x03\x04", 4)); },
         "i/o error: Invalid checksum"},
        // The first block of the stream, right after the local header and the name, of a type
        // that does not exist.
        {"corrupt deflate data", [](const fs::path& f) {
             std::string b = test::read_bytes(f);
             // The fixed part of a local header is 30 bytes and the name "aXb" takes 3, so the
             // data starts at offset 33. The low three bits of 0xff read as "last block" and block
             // type 3.
             b[30 + 3] = '\xff';
             test::write_bytes(f, b);
         },
         "i/o error: corrupt deflate stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dest());
        fs::create_directories(dest());
        // Changing this name breaks two cases: one searches for "aXb", the other counts on its
        // length of 3.
        test::write_zip(archive(), {{"aXb", "payload data", 0100644}});
        c.spoil(archive());
        EXPECT_EQ(extract(), c.error);
        fs::remove(archive());
    }
    // An entry that declares more data than it holds is checked all the same: with a wrong CRC,
    // and with the right CRC but a size that does not match.
    using test::le32;
    for (bool bad_crc : {true, false}) {
        SCOPED_TRACE(bad_crc ? "declared size beyond the data, wrong CRC" : "declared size beyond the data");
        fs::remove_all(dest());
        fs::create_directories(dest());
        test::write_zip(archive(), {{"data.bin", std::string(3000, 'z') + "payload data"}});
        // Only the uncompressed size is raised, to 1048576 against 3012 real bytes. The compressed
        // size stays right, so the deflate stream itself is intact.
        test::patch_headers(archive(), 22, 24, le32(1u << 20));
        // Written low byte first, this is the same 01 02 03 04 as in the "bad CRC" case.
        if (bad_crc) test::patch_headers(archive(), 14, 16, le32(0x04030201));
        EXPECT_EQ(extract(), "i/o error: Invalid checksum");
        fs::remove(archive());
    }
    // A bad CRC keeps the data written.
    test::write_zip(archive(), {{"data.bin", "payload data"}});
    test::patch_headers(archive(), 14, 16, std::string("\x01\x02\x03\x04", 4));
    EXPECT_EQ(extract(), "i/o error: Invalid checksum");
    // The destination was not emptied after the loop, so this also requires the new data to
    // replace any data.bin left by the last round.
    EXPECT_EQ(test::read_bytes(dest() / "data.bin"), "payload data");
}

// Archives whose data ends before the sizes they declare. The reader fails such a read without a
// system error; the text must say what is wrong with the archive, not whatever error an earlier
// call on the way (a lookup of the not yet existing file) left behind.
TEST_F(ZipExtract, DataEndingBeforeItsDeclaredSizeGivesTheChecksumText) {
    // Bytes that do not compress, so a deflated entry is as long as a stored one.
    std::string content(40000, '\0');
    std::uint32_t x = 12345;
    // A fixed seed gives the same bytes on each run. Unsigned overflow wraps by definition, and
    // the top byte is taken because the low bits of such a generator repeat after short periods.
    for (char& ch : content) ch = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    // `kept` cuts the stored bytes while the headers still declare the full size; `lie` leaves the
    // bytes alone and raises both declared sizes, here by 1048576.
    auto entry = [&](bool deflate, bool zip64, size_t kept, std::uint64_t lie) {
        return test::RawZipEntry{"sub/data.bin", content, kept, deflate, zip64, lie};
    };
    struct Case {
        const char* name;
        test::RawZipEntry entry;
        std::string error;
    };
    const Case cases[] = {
        {"intact, stored", entry(false, false, std::string::npos, 0), ""},
        {"intact, deflated", entry(true, false, std::string::npos, 0), ""},
        {"intact, stored, zip64", entry(false, true, std::string::npos, 0), ""},
        {"intact, deflated, zip64", entry(true, true, std::string::npos, 0), ""},
        {"stored data cut short", entry(false, false, 20000, 0), "i/o error: Invalid checksum"},
        {"deflated data cut short", entry(true, false, 20000, 0), "i/o error: Invalid checksum"},
        {"zip64 sizes that lie, stored", entry(false, true, std::string::npos, 1u << 20), "i/o error: Invalid checksum"},
        {"zip64 sizes that lie, deflated", entry(true, true, std::string::npos, 1u << 20), "i/o error: Invalid checksum"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dest());
        fs::create_directories(dest());
        // The damaged entry comes last, so a read past its data runs into the short central
        // directory and then the end of the file, with no further entry to supply bytes.
        test::write_bytes(archive(), test::raw_zip({{"first.txt", "one"}, c.entry}));
        EXPECT_EQ(extract(), c.error);
        EXPECT_EQ(test::read_bytes(dest() / "first.txt"), "one");
        if (c.error.empty()) {
            // Compared inside EXPECT_TRUE because EXPECT_EQ would print 40000 binary bytes on a
            // mismatch.
            EXPECT_TRUE(test::read_bytes(dest() / "sub" / "data.bin") == content);
        }
    }

    // A download cut off part way holds no directory at all.
    test::write_zip(archive(), {{"first.txt", "one"}, {"data.bin", content, 0100644, false}});
    const std::string whole = test::read_bytes(archive());
    // The stored entry makes up nearly the whole file, so the half-way cut falls inside its data
    // and the directory and end record behind it are lost.
    test::write_bytes(archive(), whole.substr(0, whole.size() / 2));
    EXPECT_EQ(extract(), "read: invalid Zip archive: Could not find EOCD");
}

TEST_F(ZipExtract, OpenAndDirectoryFailures) {
    // Relies on SetUp() creating no archive. The files written below do open, so their failures
    // carry the "read: " prefix instead.
    EXPECT_EQ(extract(), "open: No such file or directory");
    test::write_bytes(archive(), "<html>Not Found</html>");
    EXPECT_EQ(extract(), "read: invalid Zip archive: Could not find EOCD");
    test::write_bytes(archive(), "");
    EXPECT_EQ(extract(), "read: invalid Zip archive: Could not find EOCD");
}

TEST_F(ZipExtract, LinksInsideAreFollowedLinksOutsideAreNot) {
    // A mode of 0120777 makes an entry a symbolic link with its data as the target. Each link
    // precedes the entry that passes through it, since it must be on disk by then.
    test::write_zip(archive(), {{"real/", "", 040755},
                                {"inner", "real", 0120777},
                                {"inner/file.txt", "through an inside link"},
                                {"escape", (root_ / "outside").string(), 0120777},
                                {"escape/pwned.txt", "evil"}});
    EXPECT_EQ(extract(), "invalid Zip archive: Symlink is not inherently safe");
    EXPECT_EQ(test::read_bytes(dest() / "real" / "file.txt"), "through an inside link");
    // Creating a link that points outside is allowed; the refusal comes when a later entry's path
    // leads through it.
    EXPECT_TRUE(fs::is_symlink(dest() / "escape"));
    EXPECT_FALSE(fs::exists(root_ / "outside" / "pwned.txt"));
}

TEST_F(ZipExtract, RelativeLinkClimbingOutIsRefusedAndLongChainsStop) {
    test::write_zip(archive(), {{"up", "../outside", 0120777}, {"up/pwned.txt", "evil"}});
    EXPECT_EQ(extract(), "invalid Zip archive: Symlink is not inherently safe");
    EXPECT_FALSE(fs::exists(root_ / "outside" / "pwned.txt"));

    fs::remove_all(dest());
    fs::create_directories(dest());
    // Each link points to the one before, so l4 reaches "d" in four steps (l4, l3, l2, l1) and l5
    // in five. The limit lies between them.
    test::write_zip(archive(), {{"d/", "", 040755},
                                {"l1", "d", 0120777},
                                {"l2", "l1", 0120777},
                                {"l3", "l2", 0120777},
                                {"l4", "l3", 0120777},
                                {"l5", "l4", 0120777},
                                {"l4/ok.txt", "four links"},
                                {"l5/no.txt", "five links"}});
    EXPECT_EQ(extract(), "invalid Zip archive: Extraction followed a symlink too deep");
    EXPECT_EQ(test::read_bytes(dest() / "d" / "ok.txt"), "four links");
    EXPECT_FALSE(fs::exists(dest() / "d" / "no.txt"));
}

TEST_F(ZipExtract, FileEntryDoesNotWriteThroughAnOutsideLinkAtItsOwnName) {
    test::write_bytes(root_ / "outside" / "victim", "keep");
    // Two entries share one name: the first leaves a link, and simply opening that path to write
    // the second would follow it and overwrite the victim file.
    test::write_zip(archive(), {{"name", (root_ / "outside" / "victim").string(), 0120777}, {"name", "overwrite"}});
    EXPECT_EQ(extract(), "invalid Zip archive: Symlink is not inherently safe");
    EXPECT_EQ(test::read_bytes(root_ / "outside" / "victim"), "keep");
}

}  // namespace
}  // namespace zirv
