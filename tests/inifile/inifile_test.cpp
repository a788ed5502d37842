/*
 * Checks IniFile from both ends: the text it accepts from disk and the bytes it writes back. Each
 * test gets its own scratch directory, usually puts exact bytes into test.ini there, lets an
 * IniFile read them, and then looks entries up or reads the file again raw. The later tests cover
 * the typed getters and setters and the ways of saving, including one stopped halfway. Result
 * codes are checked along with contents, because a failed read can still leave usable entries
 * behind.
 */
#include "inifile/inifile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

class IniFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so the template has to be a writable array rather
        // than a pointer to a literal.
        char tmpl[] = "/tmp/inifile_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/test.ini";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Replaces the whole file on each call, which lets one test feed several inputs through the
    // same path. The stream closes on return, so the bytes are in the file before an IniFile opens
    // it.
    void write(const std::string& text) {
        std::ofstream f(path_, std::ios::binary);
        f << text;
    }
    // Returns the raw bytes. An absent file gives an empty string, just as an empty one does.
    std::string read() const {
        std::ifstream f(path_, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // Folds the lookup result and the text into one string: anything but kFound becomes
    // "<missing>", so a single comparison also proves that an entry is absent.
    std::string value(const IniFile& ini, const char* section, const char* key) const {
        std::string out;
        return ini.get_string(section, key, "<missing>", out) == IniLookup::kFound ? out : "<missing>";
    }

    std::string dir_;
    std::string path_;
};

TEST_F(IniFileTest, SectionsKeysAndValuesAreTrimmedAndValueKeepsFurtherEquals) {
    write("[a]\nk = 1\n[ b ]\nx=2=3\n");
    IniFile ini;
    EXPECT_EQ(ini.open(path_), IniReadResult::kOk);
    EXPECT_EQ(value(ini, "a", "k"), "1");
    // Only the first "=" splits the line: "x=2=3" gives key "x" and value "2=3".
    EXPECT_EQ(value(ini, "b", "x"), "2=3");
    EXPECT_EQ(ini.sections().size(), 2u);
}

TEST_F(IniFileTest, CrLfLineEndsAndLastLineWithoutLineEnd) {
    write("[s]\r\nk1=v1\r\nk2=last");
    IniFile ini(path_);
    EXPECT_EQ(value(ini, "s", "k1"), "v1");
    EXPECT_EQ(value(ini, "s", "k2"), "last");
}

TEST_F(IniFileTest, CrsAtTheEndsOfNamesAndValuesReadAsBeforeAndAfterASave) {
    // A CRLF file whose last LF is missing, lines ending in several CRs, CRs
    // around a name: each reads as without them, and the file a save writes
    // reads back the same.
    write("[s]\r\nk1=v1\r\r\r\n k0\r =\r x\r \r\n[ t\r]\r\nk2=last\r");
    IniFile ini(path_);
    EXPECT_EQ(value(ini, "s", "k1"), "v1");
    EXPECT_EQ(value(ini, "s", "k0"), "x");
    EXPECT_EQ(value(ini, "t", "k2"), "last");
    ASSERT_EQ(ini.save(), IniWriteResult::kOk);
    IniFile again(path_);
    EXPECT_EQ(again.sections(), ini.sections());
}

TEST_F(IniFileTest, MalformedLinesStopReadingAndKeepWhatCameBefore) {
    const char* bad_lines[] = {"k=", "   =v", "k=   ", "[ ]", "[open", "]x["};
    for (const char* bad : bad_lines) {
        SCOPED_TRACE(bad);
        // The bad line sits between two good entries, so the lookups below show that reading
        // stopped exactly there: "before" is kept and "after" is never reached.
        write(std::string("[s]\nbefore=1\n") + bad + "\nafter=2\n");
        IniFile ini;
        EXPECT_EQ(ini.open(path_), IniReadResult::kMalformed);
        EXPECT_EQ(value(ini, "s", "before"), "1");
        EXPECT_EQ(value(ini, "s", "after"), "<missing>");
    }
    write("k=1\n[s]\n");
    IniFile ini;
    EXPECT_EQ(ini.open(path_), IniReadResult::kMalformed) << "an entry before any section header";
}

TEST_F(IniFileTest, CommentsAndOtherLinesAreSkippedButHashKeysAreKeys) {
    write("# comment\n; other comment\n[s]\n\n   \nplain text\n#k=1\n");
    IniFile ini;
    EXPECT_EQ(ini.open(path_), IniReadResult::kOk);
    // The "=" decides, not the "#": "# comment" has none and is skipped, while "#k=1" becomes an
    // entry with the key "#k".
    EXPECT_EQ(value(ini, "s", "#k"), "1");
    EXPECT_EQ(ini.sections().at("s").size(), 1u);
}

// The brackets win over the "=": "k=[x]" opens section "x", so "z" lands there and no "k" is
// stored in "s".
TEST_F(IniFileTest, ValueHoldingBracketIsReadAsSectionHeader) {
    write("[s]\nk=[x]\nz=1\n");
    IniFile ini(path_);
    EXPECT_EQ(value(ini, "x", "z"), "1");
    EXPECT_EQ(value(ini, "s", "k"), "<missing>");
}

TEST_F(IniFileTest, LongLinesArriveInPiecesOf1023Characters) {
    const std::string key(1030, 'k');
    write("[s]\n" + key + "=v\n");
    IniFile ini(path_);
    // The first 1023 characters hold no "=" and are skipped; the rest is an entry.
    EXPECT_EQ(value(ini, "s", std::string(7, 'k').c_str()), "v");
}

TEST_F(IniFileTest, WritesSectionsAndKeysSorted) {
    IniFile ini;
    // The path is remembered although nothing was there to read; the save below creates the file
    // at it.
    EXPECT_EQ(ini.open(path_), IniReadResult::kNoFile);  // missing file: empty content
    ini.set_string("b", "y", "1");
    ini.set_string("a", "z", "2");
    ini.set_string("a", "x", "3");
    ASSERT_EQ(ini.save(), IniWriteResult::kOk);
    // Sections and keys come out in sorted order, not in the order they were set, with a blank
    // line after each section.
    EXPECT_EQ(read(), "[a]\nx=3\nz=2\n\n[b]\ny=1\n\n");
}

TEST_F(IniFileTest, MissingFileIsReportedToTheOwner) {
    IniFile ini;
    EXPECT_EQ(ini.open(dir_ + "/absent.ini"), IniReadResult::kNoFile);
    EXPECT_TRUE(ini.sections().empty());
}

// A path to an endless device, a FIFO nobody writes, a directory or a runaway
// file must never hold the reader nor pass for a file: only a regular file is
// read, at most kIniMaxBytes of it; anything else counts as no file.
TEST_F(IniFileTest, ReadingIsBoundedWhateverThePathHolds) {
    alarm(20);  // a reader that hangs fails the test instead of the whole run
    ASSERT_EQ(symlink("/dev/zero", (dir_ + "/zero.ini").c_str()), 0);
    ASSERT_EQ(mkfifo((dir_ + "/fifo.ini").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir_ + "/dir.ini").c_str(), 0700), 0);
    for (const char* name : {"/zero.ini", "/fifo.ini", "/dir.ini"}) {
        IniFile ini;
        EXPECT_EQ(ini.open(dir_ + name), IniReadResult::kNoFile) << name;
        EXPECT_TRUE(ini.sections().empty()) << name;
    }

    IniFile ini;
    // The two text lines take 8 bytes, so this file is 8 bytes over the limit; the one below
    // subtracts them and lands exactly on it.
    write("[a]\nk=1\n" + std::string(kIniMaxBytes, '#'));
    EXPECT_EQ(ini.open(path_), IniReadResult::kTooLarge);
    EXPECT_TRUE(ini.sections().empty()) << "nothing of a refused file is taken";

    write("[a]\nk=1\n" + std::string(kIniMaxBytes - 8, '#'));
    IniFile at_limit;
    EXPECT_EQ(at_limit.open(path_), IniReadResult::kOk);
    EXPECT_EQ(value(at_limit, "a", "k"), "1");
    // Cancels the timer, which would otherwise go off during a later test in the same process.
    alarm(0);
}

TEST_F(IniFileTest, TypedGettersConvertLikeTheCLibrary) {
    write("[s]\nn=12abc\nbyte=300\nword=fast\nhuge=1e300\n");
    IniFile ini(path_);
    int i = 0;
    EXPECT_EQ(ini.get_int("s", "n", 7, &i), IniLookup::kFound);
    EXPECT_EQ(i, 12);
    EXPECT_EQ(ini.get_int("s", "missing", 7, &i), IniLookup::kDefaultUsed);
    EXPECT_EQ(i, 7);
    // Text without a leading number still counts as found and converts to 0; the default is for
    // missing keys only.
    EXPECT_EQ(ini.get_int("s", "word", 7, &i), IniLookup::kFound);
    EXPECT_EQ(i, 0);
    uint8_t b = 0;
    EXPECT_EQ(ini.get_uchar("s", "byte", 1, &b), IniLookup::kFound);
    // 300 does not fit in 8 bits and wraps: 300 - 256 = 44.
    EXPECT_EQ(b, 44);
    double d = 0;
    EXPECT_EQ(ini.get_double("s", "missing", 0.03490658, &d), IniLookup::kDefaultUsed);
    // A default comes back rounded to six decimals, the same precision set_double writes:
    // 0.03490658 becomes 0.034907.
    EXPECT_DOUBLE_EQ(d, 0.034907);
    EXPECT_EQ(ini.get_double("s", "huge", 0, &d), IniLookup::kFound);
    EXPECT_DOUBLE_EQ(d, 1e300);
}

TEST_F(IniFileTest, TypedSettersFormatWithoutLimit) {
    IniFile ini;
    ini.set_double("s", "d", 1.5);
    // Written as a subtraction because 2147483648 does not fit in an int, so negating it would not
    // be an int expression.
    ini.set_int("s", "i", -2147483647 - 1);
    ini.set_double("s", "big", 3.4e38);
    EXPECT_EQ(value(ini, "s", "d"), "1.500000");
    EXPECT_EQ(value(ini, "s", "i"), "-2147483648");
    double back = 0;
    EXPECT_EQ(ini.get_double("s", "big", 0, &back), IniLookup::kFound);
    EXPECT_DOUBLE_EQ(back, 3.4e38);
    // 39 digits before the point, the point itself and six decimals make 46.
    EXPECT_EQ(ini_format_double(3.4e38).size(), 46u);
    ini.set_double("s", "huge", 1e300);
    EXPECT_EQ(ini.get_double("s", "huge", 0, &back), IniLookup::kFound);
    EXPECT_EQ(back, 1e300);
}

TEST_F(IniFileTest, TrimReportsBlankText) {
    std::string t = " \t a\rb\t\r ";
    EXPECT_TRUE(IniFile::trim(t));
    // Only the ends are trimmed; the CR between the letters stays.
    EXPECT_EQ(t, "a\rb");
    std::string blank = " \t ";
    EXPECT_FALSE(IniFile::trim(blank));
    EXPECT_EQ(blank, "");
}

TEST_F(IniFileTest, TruncateEmptiesTheFile) {
    write("[s]\nk=1\n");
    IniFile ini(path_);
    EXPECT_EQ(ini.truncate(), IniWriteResult::kOk);
    EXPECT_EQ(read(), "");
    IniFile nowhere;
    // The parent directories are missing too. Reading reports that like any absent file; only the
    // write shows that the file cannot be created.
    EXPECT_EQ(nowhere.open(dir_ + "/no/such/dir.ini"), IniReadResult::kNoFile);
    EXPECT_EQ(nowhere.truncate(), IniWriteResult::kFailed);
}

TEST_F(IniFileTest, ReplaceSavesWholeFileAndKeepsPermissions) {
    write("[s]\nk=1\n");
    // Differs from the 0644 a new file gets under the common umask of 022, so finding 0640
    // afterwards means the mode was carried over.
    chmod(path_.c_str(), 0640);
    IniFile ini(path_);
    ini.set_string("s", "k", "2");
    ASSERT_EQ(ini.save_replace(), IniWriteResult::kOk);
    EXPECT_EQ(read(), "[s]\nk=2\n\n");
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(IniFileTest, InterruptedReplaceLeavesOldFileIntact) {
    write("[s]\nk=1\n");
    IniFile ini(path_);
    ini.set_string("s", "k", "2");
    // Static, so that the lambda can fill them without captures and still convert to a plain
    // function pointer.
    static std::string seen_tmp;
    static std::string seen_content;
    auto interrupt = [](const char* tmp) -> int {
        seen_tmp = tmp;
        std::ifstream f(tmp);
        std::stringstream ss;
        ss << f.rdbuf();
        seen_content = ss.str();
        return -1;  // stop before the rename, as a crash there would
    };
    EXPECT_EQ(ini.save_replace(interrupt), IniWriteResult::kFailed);
    // The callback read this through the file system, so all the content had been written out
    // before the rename was due.
    EXPECT_EQ(seen_content, "[s]\nk=2\n\n") << "the temporary file was complete";
    EXPECT_EQ(read(), "[s]\nk=1\n");
    EXPECT_NE(access(seen_tmp.c_str(), F_OK), 0) << "the temporary file is removed";
}

}  // namespace
