// The generator runs in the motor loop: computing and sampling a trajectory
// must not allocate. Counts the operator new calls of the testing thread.
#include <gtest/gtest.h>

#include "online/joint_otg.h"

#include "support/alloc_probe.inc"

TEST(NoAllocation, GeneratorUpdatesAllocateNothing) {
    otg::Input in{};
    for (int i = 0; i < otg::kDofs; ++i) {
        in.current_position[i] = 0.1 * i;
        in.current_velocity[i] = i % 2 ? 0.4 : -0.3;
        in.target_position[i] = 1.0 - 0.2 * i;
        in.target_velocity[i] = i == 3 ? 0.2 : 0.0;
        in.max_velocity[i] = 1.0;
        in.max_acceleration[i] = 2.0;
        in.max_jerk[i] = 10.0;
    }
    otg::Generator g(0.001);
    otg::Output out{};
    int computed = 0;
    allocprobe::start();
    for (int k = 0; k < 3000; ++k) {
        if (k == 500) in.target_position[0] = -1.0;  // a recalculation while moving
        EXPECT_GE(g.update(in, out), 0);
        computed += out.new_calculation ? 1 : 0;
        out.pass_to_input(in);
    }
    EXPECT_EQ(allocprobe::stop(), 0);
    EXPECT_EQ(computed, 2);  // the first target and the changed one
}
