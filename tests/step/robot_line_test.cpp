// A line through the whole chain with the robot model of a six-axis arm.
#include <gtest/gtest.h>

#include <cmath>

#include "model/robotics.h"
#include "model/robotics_fixture.h"
#include "task/chain_fixture.h"

namespace {

class RobotLine : public ModelTest {};

TEST_F(RobotLine, SixAxisLineOf100mmTakes300CyclesAndEveryTargetLiesOnTheLine) {
    build(kType6);
    const double q0[7] = {0.1, 0.3, -1.2, 0.2, 0.9, 0.1, 0.0};
    double start[16];
    Robotics::forward_kinematics(q0, start);
    chain::Chain c(q0, false);
    double pose[6];
    frame_to_pose(start, pose);
    pose[0] += 100.0;
    c.push(chain::line_task(pose, 100.0, 2000.0));
    ASSERT_TRUE(c.wait_idle());
    EXPECT_EQ(get_err(), 0);
    const auto steps = c.steps();
    ASSERT_EQ(steps.size(), 300u);
    double worst = 0.0, rt = 0.0, tl = 0.0;
    for (const step_t& s : steps) {
        double T[16];
        Robotics::forward_kinematics(s.angle, T);
        worst = std::fmax(worst, std::hypot(T[7] - start[7], T[11] - start[11]));
        rt = std::fmax(rt, std::hypot(T[3] - s.tcp[3], std::hypot(T[7] - s.tcp[7], T[11] - s.tcp[11])));
        tl = std::fmax(tl, std::hypot(s.tcp[7] - start[7], s.tcp[11] - start[11]));
        for (int k = 0; k < 3; ++k)
            for (int m = 0; m < 3; ++m) EXPECT_NEAR(T[k * 4 + m], start[k * 4 + m], 1e-5);
    }
    // The targets lie on the line exactly; the joints reach them within the
    // accuracy of the jump-limited solver (about 1e-4 mm).
    EXPECT_LT(tl, 1e-9);
    EXPECT_LT(rt, 1e-3);
    EXPECT_LT(worst, 1e-3);
    double T[16];
    Robotics::forward_kinematics(steps.back().angle, T);
    EXPECT_NEAR(T[3], start[3] + 100.0, 1e-3);
    EXPECT_NEAR(steps.back().tcp[3], start[3] + 100.0, 1e-9);
}

}  // namespace
