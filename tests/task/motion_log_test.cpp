/*
 * Checks the text that the task, plan and step writers leave under the log directory. Each test
 * fills zeroed records, passes them to a writer and reads the resulting file back as lines. The
 * lines are searched for fragments instead of being compared whole, so whatever stands before the
 * arrow is free to vary. The fixture supplies the file reading and the splitting into lines.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "debug/log_write_log.h"
#include "maths/pose_geometry.h"
#include "plan_velocity/plan_t.h"
#include "records/step_t.h"
#include "records/task_t.h"
#include "support/log_dir_fixture.h"
#include "task/motion_log.h"

namespace {

TEST_F(LogTest, TaskAndPlanBlocks)
{
    task_t t;
    // Fields not set below must print as plain zeros: nothing assigns a time here, yet the second
    // line is expected to read time: 0.
    std::memset(&t, 0, sizeof(t));
    t.cm = 6;
    t.flag = 1;
    t.velo = 100;
    t.acc = 2000;
    t.radius = -1;
    t.tmp_a = 2;
    t.tmp_b = 3;
    t.tmp_c = 0.5f;
    // Position first, then three angles. The task stores a frame, so the writer has to turn it
    // back into six numbers, and pi comes out as 3.14159 with six significant digits.
    const double p1[6] = {300, -20.5, 400, M_PI, 0, 0.25};
    pose_to_frame(p1, t.pos1);
    const double p0[6] = {0, 0, 0, 0, 0, 0};
    pose_to_frame(p0, t.pos2);
    for (int i = 0; i < 7; ++i)
        t.angle[i] = 0.1 * i;
    write_buf_task(5, &t);
    auto l = lines(read("log/task/task_log.txt"));
    ASSERT_EQ(l.size(), 6u);
    EXPECT_NE(l[0].find("-> remain:5 cm:6 flag:1 "), std::string::npos) << l[0];
    EXPECT_NE(l[1].find("-> velo: 100 acc: 2000 time: 0 r:-1 "), std::string::npos) << l[1];
    EXPECT_NE(l[2].find("-> tmp: 2 3 0.5 "), std::string::npos) << l[2];
    EXPECT_NE(l[3].find("-> pos1:300 -20.5 400 3.14159 0 0.25 "), std::string::npos) << l[3];
    EXPECT_NE(l[4].find("-> pos2:0 0 0 0 0 0 "), std::string::npos) << l[4];
    EXPECT_NE(l[5].find("-> angle:   0.000000    0.100000 "), std::string::npos) << l[5];

    plan_t p;
    std::memset(&p, 0, sizeof(p));
    p.sum = 300;
    p.time = 1.2;
    p.mvtype = 1;
    p.start_flag = 1;
    p.len = 100;
    p.rest.type = 14;
    p.arc.r = 10;
    // Length, velocities, accelerations, jerk: the 100 and 10000 show up in the cdt_t line, the
    // velocities in the velo line two below it.
    curve_conditiont_t ct = {100, {0, 100, 0}, {0, 2000, 0}, 10000};
    curve_conditiont_t cr = {};
    write_buf_plan(7777, &p, &ct, &cr);
    auto pl = lines(read("log/plan/plan_log.txt"));
    ASSERT_EQ(pl.size(), 33u);  // the first record is one newline: a line of its own, then " "
    EXPECT_NE(pl[0].find("] -> "), std::string::npos);
    EXPECT_EQ(pl[1], " ");
    EXPECT_NE(pl[2].find("-> remain:7777 flag:0 "), std::string::npos) << pl[2];
    EXPECT_NE(pl[3].find("-> sum   :300 time:1.2 "), std::string::npos) << pl[3];
    EXPECT_NE(pl[4].find("-> mvtype:1 start_len/flag:0 1 "), std::string::npos) << pl[4];
    EXPECT_NE(pl[8].find("-> mat_s:"), std::string::npos);
    EXPECT_NE(pl[9].find("->      "), std::string::npos);
    EXPECT_NE(pl[17].find("-> cdt_t: len:100 jerk:10000 "), std::string::npos) << pl[17];
    EXPECT_NE(pl[19].find("-> velo :   0.000000  100.000000    0.000000  "), std::string::npos) << pl[19];
    EXPECT_NE(pl[20].find("-> cdt_r: len:0 jerk:0 "), std::string::npos);
    EXPECT_NE(pl[23].find("-> rest : type:14 "), std::string::npos);
    EXPECT_NE(pl[29].find("-> arc:  r = 10 alpha = 0 "), std::string::npos) << pl[29];
    EXPECT_NE(pl[32].find("-> u2   :"), std::string::npos);
}

TEST_F(LogTest, StepRecordsAreCutNeverOverrun)
{
    step_t s;
    std::memset(&s, 0, sizeof(s));
    s.flag = 1;
    s.angle[0] = 1e300;  // far beyond what the array record can show: cut, never overrun
    write_buf_step(3, 2.5, &s);
    auto st = lines(read("log/step/step_log.txt"));
    // The oversized angle may shorten its own line but must not add or swallow one, so there are
    // still exactly two.
    ASSERT_EQ(st.size(), 2u);
    EXPECT_NE(st[0].find("-> remain:3 len:2.5 flag:1 "), std::string::npos);
}

}  // namespace
