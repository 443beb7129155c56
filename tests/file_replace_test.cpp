// The file replacement under its caller's watch: committed, it takes the
// old file's place and mode; interrupted or dropped unfinished, it leaves the
// old file and no temporary file, and tells the watch once that file is gone.
#include "as_program.h"
#include "file_replace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fatal.h"
#include "temp_dir.h"

namespace {

class FileReplacement : public ::testing::Test {
protected:
    TempDir directory;
    std::string path;

    void SetUp() override {
        set_program_name("engram");
        directory = make_temp_dir();
        path = write_file(directory, "w.hop", "old weights\r\n");
    }
    void TearDown() override { remove_temp_dir(directory); }

    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(directory.path))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(FileReplacement, CommitTakesTheOldFilesPlaceAndMode) {
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    Replacement replacement;
    open_replacement(replacement, path.c_str());
    // The temporary file beside the old one, without a name where it can be.
    EXPECT_EQ(files().size(), replacement.unnamed ? 1u : 2u);
    EXPECT_EQ(replacement.unnamed, replacement.temporary.empty());
    ASSERT_TRUE(append_replacement(replacement, "new", 3));
    ASSERT_TRUE(append_replacement(replacement, " weights\r\n", 10));
    commit_replacement(replacement);
    EXPECT_EQ(read_file(path), "new weights\r\n");
    EXPECT_EQ(files(), std::vector<std::string>{"w.hop"});
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
}

// The file replaced reaches the watch still open after the rename, its old
// contents there to the last byte, and with no name left; a replacement
// given up hands nothing over.
TEST_F(FileReplacement, TheFileReplacedIsHandedOverOpenAfterTheRename) {
    std::vector<int> handed;
    const auto keep = [&](int descriptor) {
        handed.push_back(descriptor);
        struct stat status;
        ASSERT_EQ(fstat(descriptor, &status), 0);
        EXPECT_EQ(status.st_nlink, 0u);
        EXPECT_EQ(status.st_size, 13);  // "old weights\r\n"
        EXPECT_EQ(read_file(path), "new\r\n");
    };
    {
        Replacement replacement;
        open_replacement(replacement, path.c_str(), ReplacementWatch{{}, {}, keep, {}});
        ASSERT_TRUE(append_replacement(replacement, "new\r\n", 5));
        commit_replacement(replacement);
    }
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(close(handed[0]), 0);
    {
        Replacement replacement;
        open_replacement(replacement, path.c_str(), ReplacementWatch{{}, {}, keep, {}});
        ASSERT_TRUE(append_replacement(replacement, "lost", 4));
    }
    EXPECT_EQ(handed.size(), 1u);
    EXPECT_EQ(read_file(path), "new\r\n");
    EXPECT_EQ(files(), std::vector<std::string>{"w.hop"});
}

// The watch is told of the commit once, when every byte is in and the old
// file still has its name; a replacement given up tells it nothing.
TEST_F(FileReplacement, CommittingIsToldOnceBeforeTheNewFileTakesTheName) {
    int told = 0;
    std::string when_told;
    const ReplacementWatch watch{{}, {}, {}, [&] {
                                     told++;
                                     when_told = read_file(path);
                                 }};
    {
        Replacement replacement;
        open_replacement(replacement, path.c_str(), watch);
        ASSERT_TRUE(append_replacement(replacement, "new\r\n", 5));
        commit_replacement(replacement);
    }
    EXPECT_EQ(told, 1);
    EXPECT_EQ(when_told, "old weights\r\n");
    EXPECT_EQ(read_file(path), "new\r\n");
    {
        Replacement replacement;
        open_replacement(replacement, path.c_str(), watch);
        ASSERT_TRUE(append_replacement(replacement, "lost", 4));
    }
    EXPECT_EQ(told, 1);
}

// The watch is asked after every write; once it says stop, the writes fail,
// and the replacement given up tells the watch after removing its file.
TEST_F(FileReplacement, AnInterruptionLeavesTheOldFileAndTellsTheWatch) {
    int asked = 0;
    std::vector<std::string> files_when_told;
    Replacement replacement;
    open_replacement(replacement, path.c_str(),
                     ReplacementWatch{[&] { return ++asked == 2; }, [&] { files_when_told = files(); }, {}, {}});
    EXPECT_TRUE(append_replacement(replacement, "new", 3));
    EXPECT_FALSE(append_replacement(replacement, " weights", 8));
    EXPECT_EQ(asked, 2);
    abandon_replacement(replacement);
    EXPECT_EQ(files_when_told, std::vector<std::string>{"w.hop"});
    EXPECT_EQ(read_file(path), "old weights\r\n");
}

TEST_F(FileReplacement, AFailedReplacementEndsTheRunWithoutItsFile) {
    EXPECT_EXIT(as_program([&] {
                    {
                        Replacement replacement;
                        open_replacement(replacement, path.c_str());
                        fail_replacement(replacement);
                    }
                }),
                ::testing::ExitedWithCode(1),
                ::testing::Eq("\nError engram: Unable to write file \"" + path + "\"\n\n"));
    EXPECT_EQ(files(), std::vector<std::string>{"w.hop"});
    EXPECT_EQ(read_file(path), "old weights\r\n");
}

// Nothing can clean up after SIGKILL: the new file has no name until it is
// whole, where the file system makes unnamed files, and goes with the process.
TEST_F(FileReplacement, ASaveKilledLeavesNothingWhereTheNewFileHasNoName) {
    {
        Replacement probe;
        open_replacement(probe, path.c_str());
        if (!probe.unnamed)
            GTEST_SKIP() << "the file system of " << directory.path << " makes no unnamed files";
    }
    EXPECT_EXIT(
        {
            Replacement replacement;
            open_replacement(replacement, path.c_str());
            append_replacement(replacement, "new weights, never whole", 24);
            fflush(replacement.file);
            raise(SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EQ(files(), std::vector<std::string>{"w.hop"});
    EXPECT_EQ(read_file(path), "old weights\r\n");
}

// A replacement dropped unfinished (an error thrown past it) cleans up.
TEST_F(FileReplacement, OneDroppedUnfinishedIsAbandoned) {
    bool told = false;
    {
        Replacement replacement;
        open_replacement(replacement, path.c_str(), ReplacementWatch{{}, [&] { told = true; }, {}, {}});
        EXPECT_TRUE(append_replacement(replacement, "new", 3));
    }
    EXPECT_TRUE(told);
    EXPECT_EQ(files(), std::vector<std::string>{"w.hop"});
    EXPECT_EQ(read_file(path), "old weights\r\n");
}

}  // namespace
