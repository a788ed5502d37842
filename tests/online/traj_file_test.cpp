// Trajectory file lines, safe names and resampling: the pure operations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "online/traj_file.h"

namespace {

// Value-initialisation leaves joints 2 to 7 at 0, so a resampled point can be judged by joint 1
// alone.
TrajPoint pt(double j1)
{
    TrajPoint p{};
    p.joint[0] = j1;
    return p;
}

struct Parsed {
    TrajLine kind;
    TrajPoint p;
    int count;
    double freq;
    int has_freq;
};

// Runs the line parser on a zero-terminated copy of the text, so the literals passed in are never
// touched. The result is zeroed first: a field the parser leaves alone reads as 0.
Parsed parse(const std::string& text)
{
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    Parsed r{};
    r.kind = traj_parse_line(buf.data(), &r.p, &r.count, &r.freq, &r.has_freq);
    return r;
}

TEST(TrajName, OnlyPlainNamesInsideTheFolder)
{
    // 80 characters is the longest name accepted, and the 81 below is the first length refused.
    const std::string longest(80, 'n');
    // Leading dots are allowed as long as the whole name is not "." or "..", which name folders.
    for (const char* ok : {"t1", "a.traj", "A-b_c.9", "..x", ".hidden", longest.c_str()})
        EXPECT_EQ(traj_name_ok(ok), 1) << ok;
    const std::string long_name(81, 'n');
    // "x\n" is here because a check that stops at the line end would let it through; every
    // character of the name has to pass.
    for (const char* bad : {"", ".", "..", "../ry_config.ini", "../../etc/passwd", "a/b", "/etc/passwd", "a b",
                            "x\n", "t*", long_name.c_str()})
        EXPECT_EQ(traj_name_ok(bad), 0) << bad;
    EXPECT_EQ(traj_name_ok(nullptr), 0);
}

TEST(TrajLine, HeaderAndPointFormatsOfTheSaver)
{
    char buf[256];
    ASSERT_GT(traj_format_header(250.0, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "# frequency=250.000000\n");
    // Rounding to six decimals shows at both ends: 3.1415926535 goes up to 3.141593, and 1e-7 is
    // printed as 0.000000.
    TrajPoint p{{0.1, -0.25, 3.1415926535, 0, 1e-7, -2, 0.5}};
    ASSERT_GT(traj_format_point(p, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "0.100000,-0.250000,3.141593,0.000000,0.000000,-2.000000,0.500000,\n");
    EXPECT_EQ(traj_format_point(p, buf, 10), 0) << "too small a buffer writes no partial line";
}

TEST(TrajLine, ReadsHeadersPointsAndRefusesBadLines)
{
    // A header may have several hash signs, blanks around the equals sign and further fields after
    // a comma; the frequency is still found.
    Parsed h = parse("  ## frequency = 100 , other=x, junk");
    EXPECT_EQ(h.kind, TrajLine::kHeader);
    EXPECT_EQ(h.has_freq, 1);
    EXPECT_DOUBLE_EQ(h.freq, 100.0);
    Parsed nofreq = parse("# just a comment");
    EXPECT_EQ(nofreq.kind, TrajLine::kHeader);
    EXPECT_EQ(nofreq.has_freq, 0);
    // has_freq tells a header without a frequency (0) from one whose frequency cannot be used (1
    // with NaN), so a caller has to look at both.
    Parsed badfreq = parse("# frequency=fast");
    EXPECT_EQ(badfreq.has_freq, 1);
    EXPECT_TRUE(std::isnan(badfreq.freq)) << "reported as unusable, not as 0 or a default";

    // The carriage return after the last comma must not count as an eighth value, or files with
    // CRLF line ends would fail with kCount.
    Parsed p = parse(" 0.1,0.2,0.3,0.4,0.5,0.6,0.7,\r");
    ASSERT_EQ(p.kind, TrajLine::kPoint);
    EXPECT_DOUBLE_EQ(p.p.joint[0], 0.1);
    EXPECT_DOUBLE_EQ(p.p.joint[6], 0.7);
    EXPECT_EQ(parse("1,2,3,4,5,6,7").kind, TrajLine::kPoint) << "the trailing comma is optional";
    EXPECT_EQ(parse("   ").kind, TrajLine::kBlank);

    struct Case {
        const char* line;
        TrajLine kind;
        int count;
    };
    // The count is settled before the values. A lone comma is one empty field, so it gives kCount
    // with 1. Seven fields of which one is empty, not finite, too large for a double (1e999) or
    // followed by other text (4x) give kValue, with the count still 7.
    const Case cases[] = {
        {"1,2,3,4,5,6,", TrajLine::kCount, 6},
        {"1,2,3,4,5,6,7,8,", TrajLine::kCount, 8},
        {",", TrajLine::kCount, 1},
        {"1,2,3,nan,5,6,7,", TrajLine::kValue, 7},
        {"1,2,3,inf,5,6,7,", TrajLine::kValue, 7},
        {"1,2,3,-INFINITY,5,6,7,", TrajLine::kValue, 7},
        {"1,2,3,1e999,5,6,7,", TrajLine::kValue, 7},
        {"1,2,3,4x,5,6,7,", TrajLine::kValue, 7},
        {"1,2,,4,5,6,7,", TrajLine::kValue, 7},
    };
    for (const Case& c : cases) {
        Parsed r = parse(c.line);
        EXPECT_EQ(r.kind, c.kind) << c.line;
        EXPECT_EQ(r.count, c.count) << c.line;
    }
}

TEST(TrajResampleTest, HundredHertzToTwoHundredFifty)
{
    // 250/100 is reduced by 50 to 5/2, so output point i lies at input position i * 2 / 5, that is
    // 0.4 * i.
    const TrajResample r = traj_resample_ratio(250, 100);
    EXPECT_EQ(r.up, 5);
    EXPECT_EQ(r.down, 2);
    const TrajPoint in[3] = {pt(0), pt(0.1), pt(0.2)};
    // Two segments of 2.5 cycles make 5 cycles, and the starting point makes 6 points.
    ASSERT_EQ(traj_resample_count(3, r), 6);
    TrajPoint out[6];
    ASSERT_EQ(traj_resample(in, 3, r, out), 6);
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(out[i].joint[0], 0.04 * i, 1e-12) << i;
}

TEST(TrajResampleTest, ShortLastSegmentByItsRealLength)
{
    // 100 Hz -> 250 Hz, two points: the segment is 2.5 control cycles long,
    // so points at 0.4 and 0.8 of the way, then the last point itself.
    TrajResample r = traj_resample_ratio(250, 100);
    const TrajPoint two[2] = {pt(0), pt(1)};
    TrajPoint out[8];
    ASSERT_EQ(traj_resample_count(2, r), 4);
    ASSERT_EQ(traj_resample(two, 2, r, out), 4);
    EXPECT_NEAR(out[1].joint[0], 0.4, 1e-12);
    EXPECT_NEAR(out[2].joint[0], 0.8, 1e-12);
    EXPECT_EQ(out[3].joint[0], 1.0);
    // 1000 Hz -> 250 Hz, two points: less than one cycle; the last point is kept
    // (a truncated share of 0 would divide by zero).
    r = traj_resample_ratio(250, 1000);
    // One input step is only a quarter of a control cycle, so nothing falls between the two points
    // and just the first and last remain.
    EXPECT_EQ(r.up, 1);
    EXPECT_EQ(r.down, 4);
    ASSERT_EQ(traj_resample(two, 2, r, out), 2);
    EXPECT_EQ(out[1].joint[0], 1.0);
}

TEST(TrajResampleTest, CountIsExactAndPointsStayOnTheLine)
{
    // A straight ramp resampled any way stays on the ramp, ends on its last
    // point, never steps backwards, and the count predicted sizes it exactly.
    for (int64_t ff : {1, 7, 100, 125, 200, 250, 333, 500, 1000, 10000}) {
        // n = 1 has no segment at all; its single point is both first and last.
        for (int64_t n : {1, 2, 3, 4, 5, 17, 101}) {
            const TrajResample r = traj_resample_ratio(250, ff);
            std::vector<TrajPoint> in;
            for (int64_t i = 0; i < n; ++i)
                in.push_back(pt(static_cast<double>(i)));
            const int64_t m = traj_resample_count(n, r);
            // Four spare places keep a small overrun inside the vector, where it shows up as a
            // wrong return value instead of damaged memory.
            std::vector<TrajPoint> out(static_cast<size_t>(m) + 4);
            ASSERT_EQ(traj_resample(in.data(), n, r, out.data()), m) << ff << " Hz, " << n;
            // Compared exactly, because the end must be the last input point itself and not an
            // interpolation with a rounding error.
            EXPECT_EQ(out[static_cast<size_t>(m - 1)].joint[0], static_cast<double>(n - 1)) << ff << " Hz, " << n;
            for (int64_t i = 1; i < m; ++i)
                ASSERT_GE(out[i].joint[0], out[i - 1].joint[0]) << ff << " Hz, " << n << ", point " << i;
            if (ff == 250) {
                EXPECT_EQ(m, n) << "the same frequency keeps every point";
            }
        }
    }
    // With no input there is no last point to keep, so the count is 0 and not 1.
    EXPECT_EQ(traj_resample_count(0, traj_resample_ratio(250, 100)), 0);
}

TEST(TrajRepeat, JointsOneToSixWithinTheTolerance)
{
    TrajPoint a{}, b{};
    // 0.0009 still counts as a repeat and 0.0011 below does not, so the tolerance lies between
    // them. One joint beyond it is enough to make the points differ.
    b.joint[5] = 0.0009;
    b.joint[6] = 5.0;  // joint 7 is not compared
    EXPECT_TRUE(traj_repeats(a, b));
    b.joint[2] = 0.0011;
    EXPECT_FALSE(traj_repeats(a, b));
}

}  // namespace
