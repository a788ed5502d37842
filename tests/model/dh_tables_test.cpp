// Built-in DH tables, the table in use and the DH file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "model/dh_tables.h"
#include "ry_config/ry_config.h"

namespace {

// Gives each test its own temporary directory, robot type 7 and a cleared DH state. The type and
// the table in use live outside the fixture, so they are reset on both sides of a test; otherwise
// a table loaded by one test would decide whether the next one reads its file.
class DhFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X characters in place, so the template must be a writable array.
        char tmpl[] = "/tmp/kelo_dh_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/robot_dh.yaml";
        saved_type_ = robot_type;
        robot_type = 7;
        reset_dh_state();
    }
    void TearDown() override
    {
        robot_type = saved_type_;
        reset_dh_state();
        std::system(("rm -rf " + dir_).c_str());
    }
    bool exists(const std::string& p) const
    {
        struct stat st;
        return stat(p.c_str(), &st) == 0;
    }
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // build reads it. An existing file is replaced.
    void write(const std::string& text) const { std::ofstream(path_) << text; }
    // A file in the documented layout with d of row 1 set to d1 and the given AXIS and TYPE.
    std::string file_text(int axis, int type, double d1, bool with_row7 = true) const
    {
        // Only row 1's d varies, which lets a test recognise the source of a table from
        // model.row[0][1].
        std::string s = "AXIS: " + std::to_string(axis) + "\nTYPE: " + std::to_string(type) + "\n";
        for (int i = 1; i <= (with_row7 ? 7 : 6); ++i)
            s += "AXIS_" + std::to_string(i) + ":\n  theta: 0.1\n  d: " + (i == 1 ? std::to_string(d1) : "10") +
                 "\n  alpha: 0.2\n  a: 5\n";
        return s;
    }
    // Runs read_dh_file as a model build does: the built-in table first.
    int build(DhTable* model, std::string* out = nullptr)
    {
        // EXPECT is used because ASSERT cannot appear in a function that returns a value. The
        // result r is 1 when the model took values from the file or from an earlier change, and 0
        // when it kept the built-in table.
        EXPECT_EQ(builtin_dh_table(robot_type, model, nullptr), DhResult::kOk);
        ::testing::internal::CaptureStdout();
        const int r = read_dh_file(model, path_.c_str());
        const std::string text = ::testing::internal::GetCapturedStdout();
        if (out) *out = text;
        return r;
    }
    std::string dir_, path_;
    int saved_type_ = 0;
};

}  // namespace

TEST(DhTables, BuiltinTablesOfEveryType)
{
    // The two arrays run in parallel: type 3 has 7 rows, type 5 has 5, and so on. Type 4 is not
    // among them and is refused below.
    const int types[] = {3, 5, 6, 7, 8, 9, 11, 12};
    const int rows[] = {7, 5, 6, 7, 6, 6, 6, 6};
    for (int i = 0; i < 8; ++i) {
        DhTable t;
        int n = 0;
        ASSERT_EQ(builtin_dh_table(types[i], &t, &n), DhResult::kOk);
        EXPECT_EQ(n, rows[i]);
    }
    DhTable t;
    EXPECT_EQ(builtin_dh_table(4, &t, nullptr), DhResult::kRefused);
    EXPECT_EQ(builtin_dh_table(12, &t, nullptr), DhResult::kOk);
    // Columns are theta, d, alpha, a, so row[3][1] is the d of row 4. Table constants are compared
    // exactly because no arithmetic is involved.
    EXPECT_EQ(t.row[3][1], 426.0);
    EXPECT_EQ(t.row[1][0], 1.5707963267948966);
    EXPECT_EQ(builtin_dh_table(5, &t, nullptr), DhResult::kOk);
    EXPECT_EQ(t.row[2][0], 2.733184269);
    EXPECT_EQ(t.row[3][3], 351.158796);
}

TEST_F(DhFile, MissingFileLoadsTheBuiltinTable)
{
    DhTable model;
    std::string log;
    EXPECT_EQ(build(&model, &log), 0);
    // A missing file is reported through the exception message, yet the build succeeds with the
    // built-in values.
    EXPECT_NE(log.find("read dh file exception, "), std::string::npos);
    EXPECT_NE(log.find("=====================DH=====================\n"), std::string::npos);
    EXPECT_EQ(get_dh_default_type(), 7);
    // Seven rows of four values, flattened row by row: element k is row k / 4, column k % 4.
    double in_use[28];
    get_dh_params(in_use);
    DhTable b;
    EXPECT_EQ(builtin_dh_table(7, &b, nullptr), DhResult::kOk);
    for (int k = 0; k < 28; ++k) EXPECT_EQ(in_use[k], (&b.row[0][0])[k]);
}

TEST_F(DhFile, WrittenTableComesBackAfterARestartExceptRowSevenOfTheModel)
{
    DhTable model;
    build(&model);
    double values[28];
    // Odd indices are lengths and even ones angles. Lengths reach about 1890 (k = 27) and angles
    // stay within about 1.3, inside the accepted bounds. The tiny extra terms fill the low digits,
    // so the exact comparison after reloading fails if the file rounds its numbers.
    for (int k = 0; k < 28; ++k) values[k] = (k % 2 ? 70.0 * k + 1e-11 * k : 0.1 * k - 1.3) + 1e-13 * k;
    values[2] = -0.987654321012345;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(dump_dh_params(values, &model, kDhModeWrite, path_.c_str()), DhResult::kOk);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(exists(path_));
    // Nothing but the file itself is left in the directory.
    EXPECT_EQ(std::system(("test $(ls -A " + dir_ + " | wc -l) -eq 1").c_str()), 0);

    // Dropping the state in memory means the values checked next can only have come from the file.
    reset_dh_state();  // a restart
    std::string log;
    EXPECT_EQ(build(&model, &log), 1);
    EXPECT_NE(log.find("load dh params from file\n"), std::string::npos);
    double in_use[28];
    get_dh_params(in_use);
    // The table in use takes all seven rows from the file, while the model takes the first six and
    // keeps the built-in seventh.
    for (int k = 0; k < 28; ++k) EXPECT_EQ(in_use[k], values[k]) << k;
    DhTable b;
    EXPECT_EQ(builtin_dh_table(7, &b, nullptr), DhResult::kOk);
    for (int i = 0; i < 6; ++i)
        for (int c = 0; c < 4; ++c) EXPECT_EQ(model.row[i][c], values[4 * i + c]);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(model.row[6][c], b.row[6][c]);

    // Until a built-in table is loaded, every build reads the file again.
    EXPECT_EQ(get_dh_default_type(), 0);
    // There is no reset before this build: 999 appears because the table last came from the file,
    // which leaves the default type at 0.
    write(file_text(6, 7, 999));
    EXPECT_EQ(build(&model), 1);
    get_dh_params(in_use);
    EXPECT_EQ(in_use[1], 999.0);
}

TEST_F(DhFile, WrongAxisOrTypeIsSetAside)
{
    // AXIS is 7 where 6 is expected for this type; the log prints each pair as expected, then
    // found.
    write(file_text(7, 7, 300));
    DhTable model;
    std::string log;
    EXPECT_EQ(build(&model, &log), 0);
    EXPECT_NE(log.find("dh param is not correct, use default. axis=(6, 7), type=(7, 7)\n"), std::string::npos);
    // The rejected file is moved to a .bad name, so its content is kept but later builds no longer
    // find it at path_.
    EXPECT_FALSE(exists(path_));
    EXPECT_TRUE(exists(path_ + ".bad"));
    EXPECT_EQ(model.row[0][1], 267.0);

    reset_dh_state();
    // The axis is right and only the type differs. The .bad file of the first half is still
    // present, and the new file must leave path_ all the same.
    write(file_text(6, 6, 300));
    EXPECT_EQ(build(&model, &log), 0);
    EXPECT_NE(log.find("type=(7, 6)"), std::string::npos);
    EXPECT_FALSE(exists(path_));
}

TEST_F(DhFile, UnparsableFileIsSetAside)
{
    // The bracket is never closed, so parsing fails before any axis or type can be compared. The
    // log text matches the missing-file case; the .bad file tells them apart.
    write("AXIS: [6\nTYPE: :\n");
    DhTable model;
    std::string log;
    EXPECT_EQ(build(&model, &log), 0);
    EXPECT_NE(log.find("read dh file exception, "), std::string::npos);
    EXPECT_FALSE(exists(path_));
    EXPECT_TRUE(exists(path_ + ".bad"));
}

TEST_F(DhFile, IncompleteOrOutOfRangeRowsAreIgnoredAndKept)
{
    // Matching the type to the files' TYPE 6 gets them past the header check, so the rows decide.
    // In order: row 7 missing, d above 2000, d not a number, a good file, and a theta that is
    // text.
    robot_type = 6;
    const std::string texts[] = {file_text(6, 6, 300, false), file_text(6, 6, 2500), file_text(6, 6, NAN),
                                 file_text(6, 6, 300) + "\n", "AXIS: 6\nTYPE: 6\nAXIS_1: {theta: x}\n"};
    for (size_t i = 0; i < 5; ++i) {
        if (i == 3) continue;  // the good file, read below
        SCOPED_TRACE(i);
        reset_dh_state();
        write(texts[i]);
        DhTable model;
        std::string log;
        EXPECT_EQ(build(&model, &log), 0);
        EXPECT_EQ(log.find("load dh params"), std::string::npos);
        EXPECT_EQ(log.find("not correct"), std::string::npos);
        // Unlike a wrong header, bad rows leave the file where it is, and neither the success nor
        // the mismatch message is printed.
        EXPECT_TRUE(exists(path_));
        EXPECT_EQ(model.row[0][1], 267.0);
    }
    // The last build loaded the built-in table, after which the file is not read again; the reset
    // makes the good file count.
    reset_dh_state();
    write(texts[3]);
    DhTable model;
    EXPECT_EQ(build(&model), 1);
    EXPECT_EQ(model.row[0][1], 300.0);
}

TEST_F(DhFile, ModesOfADhChange)
{
    DhTable model;
    build(&model);
    double values[28];
    // d of row 1 tells the sources apart: 2 from these values, 300 from the file, 267 from the
    // built-in table.
    for (int k = 0; k < 28; ++k) values[k] = k % 2 ? 1.0 + k : 0.05 * k;
    ::testing::internal::CaptureStdout();

    // Mode 3 keeps the file and loads the built-in table.
    write(file_text(6, 7, 300));
    EXPECT_EQ(dump_dh_params(values, &model, kDhModeDefault, path_.c_str()), DhResult::kOk);
    EXPECT_TRUE(exists(path_));
    EXPECT_EQ(model.row[0][1], 267.0);

    // Mode 2 takes the values and removes the file.
    EXPECT_EQ(dump_dh_params(values, &model, kDhModeRemove, path_.c_str()), DhResult::kOk);
    EXPECT_FALSE(exists(path_));
    EXPECT_EQ(model.row[0][1], 2.0);

    // Mode 4 loads the built-in table and removes the file.
    write(file_text(6, 7, 300));
    // The file is written again first because the previous mode deleted it, and without it the
    // removal would prove nothing.
    EXPECT_EQ(dump_dh_params(values, &model, kDhModeDefaultRemove, path_.c_str()), DhResult::kOk);
    EXPECT_FALSE(exists(path_));
    EXPECT_EQ(model.row[0][1], 267.0);

    // Another mode takes the values and leaves the file alone; later builds keep them.
    write(file_text(6, 7, 300));
    EXPECT_EQ(dump_dh_params(values, &model, 9, path_.c_str()), DhResult::kOk);
    EXPECT_TRUE(exists(path_));
    ::testing::internal::GetCapturedStdout();
    // Capturing ends before this point because build starts its own capture, and googletest allows
    // only one on stdout at a time.
    DhTable m2;
    EXPECT_EQ(build(&m2), 1);
    // The file still says 300, so 2 shows that values taken in memory win over it.
    EXPECT_EQ(m2.row[0][1], 2.0);

    // A type change makes the next build load that type's table.
    robot_type = 12;
    // The values taken for type 7 are dropped, and the result 0 marks a built-in table.
    EXPECT_EQ(build(&m2), 0);
    EXPECT_EQ(m2.row[0][1], 364.0);
    EXPECT_EQ(get_dh_default_type(), 12);
}

TEST_F(DhFile, ValuesOutsidePhysicalBoundsAreRefused)
{
    DhTable model;
    build(&model);
    double before[28];
    get_dh_params(before);
    double values[28];
    for (int k = 0; k < 28; ++k) values[k] = 0.5;
    const struct {
        int index;
        // Each entry breaks one value in an otherwise valid table. Indices 0 and 2 are angles, the
        // others lengths; NAN and INFINITY cover values that are not finite.
        double value;
    } bad[] = {{1, 2000.5}, {3, -2001}, {0, 6.3}, {2, -6.3}, {5, NAN}, {7, INFINITY}};
    for (const auto& b : bad) {
        SCOPED_TRACE(b.index);
        double v[28];
        std::copy(values, values + 28, v);
        v[b.index] = b.value;
        EXPECT_EQ(dump_dh_params(v, &model, kDhModeWrite, path_.c_str()), DhResult::kRefused);
        EXPECT_FALSE(exists(path_));
        double now[28];
        get_dh_params(now);
        // A refusal must happen before any change, so all 28 values stay and no file appears.
        for (int k = 0; k < 28; ++k) EXPECT_EQ(now[k], before[k]);
    }
    // Both values are still accepted: a length of exactly 2000 is in range, and -6.28 passes where
    // -6.3 was refused.
    values[1] = 2000.0;
    values[0] = -6.28;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(dump_dh_params(values, &model, kDhModeWrite, path_.c_str()), DhResult::kOk);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(exists(path_));
}

TEST_F(DhFile, UnwritableFileStillChangesTheTable)
{
    DhTable model;
    build(&model);
    double values[28];
    for (int k = 0; k < 28; ++k) values[k] = 0.25;
    // The parent directory does not exist, so creating the file fails whatever the user's
    // permissions.
    const std::string bad_path = dir_ + "/missing/robot_dh.yaml";
    ::testing::internal::CaptureStdout();
    // The table is changed even though saving fails. The caller still gets kOk, so the log line is
    // where the failure shows, and the change would not survive a restart.
    EXPECT_EQ(dump_dh_params(values, &model, kDhModeWrite, bad_path.c_str()), DhResult::kOk);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("dump dh param to file exception: "), std::string::npos);
    double now[28];
    get_dh_params(now);
    EXPECT_EQ(now[0], 0.25);
    EXPECT_EQ(model.row[0][0], 0.25);
}
