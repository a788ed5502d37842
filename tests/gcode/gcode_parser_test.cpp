// The line parser: cleaning, words, rejections and the typed getters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>

#include "gcode/gcode_parser.h"
#include "gcode_parse_results.h"

namespace {

// One row of the table below. The words map holds raw text keyed by letter, so "+2" keeps its
// sign, and CMD names the command letter or is empty when a line has none.
struct ParseCase {
    const char* line;
    GcodeParse result;                            // parse result
    std::map<std::string, std::string> words;     // words on success (CMD included)
};

TEST(GcodeParse, LinesToWordsOrRejections)
{
    // Comments and spaces are gone before words are read, so "X 1 0" gives X the text "10". CMD is
    // not simply the first letter: "N10 G1 X5" yields G.
    const ParseCase cases[] = {
        {"g1 x10 y20 ; comment", GcodeParse::kOk, {{"G", "1"}, {"X", "10"}, {"Y", "20"}, {"CMD", "G"}}},
        {"G1 (move) X 1 0", GcodeParse::kOk, {{"G", "1"}, {"X", "10"}, {"CMD", "G"}}},
        {"G1 (a) X1 (b) Y2", GcodeParse::kOk, {{"G", "1"}, {"X", "1"}, {"Y", "2"}, {"CMD", "G"}}},  // shortest comments
        {"G1 X1.2.3", GcodeParse::kOk, {{"G", "1"}, {"X", "1.2.3"}, {"CMD", "G"}}},
        {"G1 X10 X20", GcodeParse::kOk, {{"G", "1"}, {"X", "10"}, {"CMD", "G"}}},  // the first occurrence wins
        {"N10 G1 X5", GcodeParse::kOk, {{"N", "10"}, {"G", "1"}, {"X", "5"}, {"CMD", "G"}}},
        {"X100 Y0 Z200", GcodeParse::kOk, {{"X", "100"}, {"Y", "0"}, {"Z", "200"}, {"CMD", ""}}},
        {"F300", GcodeParse::kOk, {{"F", "300"}, {"CMD", ""}}},
        {"M62 P1", GcodeParse::kOk, {{"M", "62"}, {"P", "1"}, {"CMD", "M"}}},
        {"H11 I8 V1", GcodeParse::kOk, {{"H", "11"}, {"I", "8"}, {"V", "1"}, {"CMD", "H"}}},
        {"G100 M3", GcodeParse::kOk, {{"G", "100"}, {"M", "3"}, {"CMD", "G"}}},  // G from 100 on may stand with M
        {"G1 X-1.5 Y+2", GcodeParse::kOk, {{"G", "1"}, {"X", "-1.5"}, {"Y", "+2"}, {"CMD", "G"}}},
        {"   ", GcodeParse::kEmpty, {}},
        {"(only a comment)", GcodeParse::kEmpty, {}},
        {"\r", GcodeParse::kEmpty, {}},
        {"; all comment", GcodeParse::kEmpty, {}},
        {"%", GcodeParse::kPercent, {}},
        {" %G1", GcodeParse::kPercent, {}},
        {"12345", GcodeParse::kNoWord, {}},
        {"G1 X10 *", GcodeParse::kExtraChars, {}},
        {"G1 X", GcodeParse::kExtraChars, {}},
        {"G1 M62 P1", GcodeParse::kConflict, {}},
        {"G.5 M3", GcodeParse::kConflict, {}},  // an unreadable G counts as below 100
        {"G1 H11", GcodeParse::kConflict, {}},
        {"M62 H11", GcodeParse::kConflict, {}},
    };
    for (const ParseCase& c : cases) {
        // A fresh parser for each row keeps one row's words from showing up in the next;
        // carry-over between lines has its own test below.
        GcodeParser p;
        EXPECT_EQ(p.parse(c.line), c.result) << c.line;
        // The stored line is the input as given, comments and carriage return included, even when
        // the parse rejects it.
        EXPECT_EQ(p.get_line(), c.line);
        if (c.result == GcodeParse::kOk || c.result == GcodeParse::kExtraChars ||
            c.result == GcodeParse::kConflict) {
            EXPECT_EQ(p.words, c.words) << c.line;  // rejections from extra characters on leave no words
        }
    }
}

TEST(GcodeParse, EarlyRejectionsKeepThePreviousWords)
{
    GcodeParser p;
    ASSERT_EQ(p.parse("G1 X5"), GcodeParse::kOk);
    EXPECT_EQ(p.parse("  "), GcodeParse::kEmpty);
    // X still reads 5 from the line before, so a caller must check the parse result before using
    // any word, or it would act on stale ones.
    EXPECT_EQ(p.get_string("X", ""), "5");
    EXPECT_EQ(p.parse("G1 X5 #"), GcodeParse::kExtraChars);
    EXPECT_TRUE(p.words.empty());
}

TEST(GcodeParse, IntegerAndRealWords)
{
    GcodeParser p;
    // The parse accepts all these shapes because it keeps only text; each getter interprets the
    // number when asked.
    ASSERT_EQ(p.parse("G90.1 X1.2.3 P.5 Q-7 R. S99999999999999"), GcodeParse::kOk);
    int i = 0;
    // The integer part is stored even when a fraction is reported, which lets a caller tell G90.1
    // from G90.
    EXPECT_EQ(p.get_int("G", &i, -1), GcodeWord::kFraction);
    EXPECT_EQ(i, 90);
    EXPECT_EQ(p.get_int("P", &i, 42), GcodeWord::kRead);  // ".5" has no integer part: the default stays
    EXPECT_EQ(i, 42);
    EXPECT_EQ(p.get_int("Q", &i, 0), GcodeWord::kRead);
    EXPECT_EQ(i, -7);
    EXPECT_EQ(p.get_int("S", &i, 0), GcodeWord::kRead);
    EXPECT_EQ(i, 2147483647);  // saturates
    EXPECT_EQ(p.get_int("Y", &i, 3), GcodeWord::kAbsent);
    EXPECT_EQ(i, 3);
    double d = 0;
    EXPECT_EQ(p.get_double("X", &d, 0), GcodeWord::kRead);
    // Reading stops at the second dot, so "1.2.3" gives 1.2.
    EXPECT_DOUBLE_EQ(d, 1.2);
    EXPECT_EQ(p.get_double("R", &d, 9), GcodeWord::kRead);  // a dot alone reads nothing
    EXPECT_EQ(d, 9);
    EXPECT_EQ(p.get_double("Z", &d, 4), GcodeWord::kAbsent);
    ASSERT_EQ(p.parse("G1"), GcodeParse::kOk);
    EXPECT_EQ(p.get_int("G", &i, -1), GcodeWord::kRead);
    EXPECT_EQ(i, 1);
}

TEST(GcodeParse, PoseWordsInMillimetresAndRadians)
{
    GcodeParser p;
    double v[6];
    ASSERT_EQ(p.parse("G1 X1 C90"), GcodeParse::kOk);
    EXPECT_EQ(p.get_pose(v), GcodeWord::kRead);
    EXPECT_EQ(v[0], 1.0);
    // Positive infinity marks an axis the line did not name, distinct from a real 0.
    EXPECT_TRUE(std::isinf(v[1]) && v[1] > 0);
    EXPECT_TRUE(std::isinf(v[3]) && v[3] > 0);
    EXPECT_NEAR(v[5], M_PI / 2, 1e-12);
    // The scale applies when a word is read, not when it is parsed: X1, parsed before this
    // assignment, now reads 25.4. The scale is a float, hence the tolerances.
    p.length_scale = 25.4f;
    EXPECT_EQ(p.get_xyz(v), GcodeWord::kRead);
    EXPECT_NEAR(v[0], 25.4, 1e-5);
    EXPECT_EQ(p.get_ijk(v), GcodeWord::kAbsent);
    ASSERT_EQ(p.parse("G1 I2 K-1"), GcodeParse::kOk);
    // One of the three words is enough for kRead; the missing J comes back as infinity, so callers
    // must still test each element.
    EXPECT_EQ(p.get_ijk(v), GcodeWord::kRead);
    EXPECT_NEAR(v[0], 50.8, 1e-5);
    EXPECT_TRUE(std::isinf(v[1]));
    EXPECT_NEAR(v[2], -25.4, 1e-5);
    EXPECT_EQ(p.get_pose(v), GcodeWord::kAbsent);
    EXPECT_FALSE(p.has_position_word());
}

// A parse in the format of the recorded rows: the result, then every word
// with what the integer and real getters read from it.
std::string parse_digest(const GcodeParser& p, int result)
{
    std::string s = std::to_string(result);
    // The map iterates in key order, not line order, so the digest does not depend on how the
    // words were arranged.
    for (const auto& [key, text] : p.words) {
        s += ' ' + key + '=' + text;
        if (key == "CMD")
            continue;
        int i = 0;
        double d = 0;
        // The unusual defaults make an unreadable number visible in the digest: "R." reads as -7.5
        // through the real getter.
        const int fraction = static_cast<int>(p.get_int(key, &i, -7));
        static_cast<void>(p.get_double(key, &d, -7.5));  // every word of the map is there
        char buf[80];
        // Seventeen significant digits identify a double exactly, so even a last-bit change in a
        // getter breaks the match.
        std::snprintf(buf, sizeof(buf), "|%d|%d|%.17g", fraction, i, d);
        s += buf;
    }
    return s;
}

// Every recorded line, in order through one parser, gives its recorded
// words, rejections and getter results.
TEST(GcodeParse, RecordedResultsHold)
{
    // The rows share one parser, so an early rejection's digest can list words from a previous
    // row. Reordering, adding or removing rows can therefore change later results.
    GcodeParser p;
    size_t row = 0;
    for (const ParseResultRow& r : parse_results::kRows) {
        const int result = static_cast<int>(p.parse(std::string(r.line)));
        EXPECT_EQ(parse_digest(p, result), r.result) << "row " << row;
        ++row;
    }
}

}  // namespace
