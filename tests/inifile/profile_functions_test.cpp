/*
 * Runs the profile functions against a small file that SetUp writes afresh for every test. They
 * take the path on each call and share no object, so a write is checked by reading the file again
 * through the getters. The fixture mixes comment styles, blanks and a key name used in two
 * sections.
 */
#include "inifile/profile_functions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

class ProfileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/profile_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/p.ini";
        std::ofstream(path_) << "# comment=1\n[Main]\n key = a b \n// x=2\n;y=3\nnum=12abc\n[Other]\nkey=o\n";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
    std::string path_;
};

TEST_F(ProfileTest, ReadsIgnoringCaseBlanksAndComments) {
    char out[16];
    // The name matches in any case, and the blank inside the value goes as well as those around
    // it: " a b " reads as "ab", length 2 without the NUL.
    EXPECT_EQ(GetPrivateProfileString("main", "KEY", "d", out, sizeof(out), path_.c_str()), 2);
    EXPECT_STREQ(out, "ab");
    // "x" occurs only behind "//", so the default is copied and its length returned.
    EXPECT_EQ(GetPrivateProfileString("Main", "x", "dflt", out, sizeof(out), path_.c_str()), 4);
    EXPECT_STREQ(out, "dflt");
    // One byte holds just the NUL, so nothing of the value "o" fits.
    EXPECT_EQ(GetPrivateProfileString("Other", "key", "", out, 1, path_.c_str()), 0) << "bounded by the buffer";
    EXPECT_STREQ(out, "");
    EXPECT_EQ(GetPrivateProfileInt("MAIN", "num", 5, path_.c_str()), 12);
    EXPECT_EQ(GetPrivateProfileInt("Main", "none", 5, path_.c_str()), 5);
}

TEST_F(ProfileTest, WritesReplacingOrAdding) {
    EXPECT_EQ(WritePrivateProfileString("main", "key", "new", path_.c_str()), 1);
    EXPECT_EQ(WritePrivateProfileString("Main", "added", "1", path_.c_str()), 1);
    EXPECT_EQ(WritePrivateProfileString("Third", "k", "v", path_.c_str()), 1);
    char out[16];
    GetPrivateProfileString("Main", "key", "", out, sizeof(out), path_.c_str());
    EXPECT_STREQ(out, "new");
    EXPECT_EQ(GetPrivateProfileInt("Main", "added", 0, path_.c_str()), 1);
    GetPrivateProfileString("Third", "k", "", out, sizeof(out), path_.c_str());
    EXPECT_STREQ(out, "v");
    // "Other" has a "key" of its own, which the write to "main" must leave alone.
    GetPrivateProfileString("Other", "key", "", out, sizeof(out), path_.c_str());
    EXPECT_STREQ(out, "o");
}

TEST_F(ProfileTest, SectionNamesListEndsWithTwoNuls) {
    char out[32];
    const int n = GetPrivateProfileSectionNames(out, sizeof(out), path_.c_str());
    // "Main" and "Other" with one NUL each make 5 + 6 = 11; the closing second NUL is not counted.
    EXPECT_EQ(n, 11);
    EXPECT_EQ(std::string(out, 12), std::string("Main\0Other\0\0", 12));
    char small[7];
    // In 7 bytes only "Main" and its NUL are counted, nothing of "Other".
    EXPECT_EQ(GetPrivateProfileSectionNames(small, sizeof(small), path_.c_str()), 5);
    EXPECT_EQ(GetPrivateProfileSection("Main", out, sizeof(out), path_.c_str()), 0);
}

}  // namespace
