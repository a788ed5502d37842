// The generators run in the motor loop: computing and sampling a trajectory,
// and every streaming generator's cycle, must not allocate. Counts the
// operator new calls of the testing thread.
#include <gtest/gtest.h>

#include <cstring>

#include "online/joint_otg.h"
#include "online/online_cart.h"
#include "online/online_joint.h"
#include "online/servoj.h"
#include "online/stream_fixture.h"
#include "online/velocity_ctrl.h"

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

// The streaming generators' per-cycle steps run in the motor loop too.
class StreamNoAlloc : public StreamTest {};

TEST_F(StreamNoAlloc, GeneratorCyclesAllocateNothing) {
    ServojGen servoj;
    VelocityCtrl velocity;
    OnlineJoint joint;
    OnlineCart cart;
    servoj.reset(kHome);
    joint.reset(kHome);
    cart.reset(kHome);
    set_runing(RUN_STOPPED);
    velocity.set_space(0);

    double target[7];
    std::memcpy(target, kHome, sizeof(target));
    target[0] += 0.5;
    ASSERT_EQ(servoj.set_target(target), 0);
    const double limits[3] = {10.0, 2.0, 1.0};
    rybus_t cmd = rybus_make();
    ASSERT_EQ(joint.set_target(limits, target, &cmd), 0);
    const double v[7] = {0.1, -0.1, 0, 0, 0, 0, 0};
    ASSERT_EQ(velocity.set_joint(v, 1, nullptr, 0), 0);
    double T[16];
    Robotics::forward_kinematics(kHome, T);
    T[3] += 20.0;
    ASSERT_EQ(cart.set_target(T, OnlineCartLimits{100, 1000, 0.6, 30}, &cmd, false), 0);

    double q[7], cmd_q[7], frame[16], twist[6], jv[7];
    std::memcpy(cmd_q, kHome, sizeof(cmd_q));
    Robotics::forward_kinematics(kHome, frame);
    allocprobe::start();
    for (int k = 0; k < 200; ++k) {
        servoj.next_point(q);
        servoj.tcp_velocity(twist);
        servoj.joint_velocity(jv);
        for (int u = 0; u < 4; ++u)
            joint.update(q, &cmd, 0.001);
        velocity.step(q, cmd_q, frame);
        if (cart.step(q, cmd_q, frame, &cmd, 0.004) == 0)
            std::memcpy(cmd_q, q, sizeof(cmd_q));
    }
    EXPECT_EQ(allocprobe::stop(), 0);
}
