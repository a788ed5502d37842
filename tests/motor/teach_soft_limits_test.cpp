// Teach-mode soft limits against a recording fake of the joint-bus operations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "motor/teach_soft_limits.h"
#include "ry_config/ry_config.h"

namespace {

// Records every bus operation as one line, in order.
struct Recorder {
    std::vector<std::string> frames;
    std::map<std::pair<int, int>, int> regs;  // readable registers (id, reg) -> value
};
Recorder* g_rec = nullptr;

ServoBusResult fake_get(int id, int reg, int* value)
{
    auto it = g_rec->regs.find({id, reg});
    if (it == g_rec->regs.end()) return ServoBusResult::kTimeout;
    *value = it->second;
    return ServoBusResult::kOk;
}
ServoBusResult fake_set(int id, int reg, int value)
{
    char b[64];
    std::snprintf(b, sizeof(b), "set %d 0x%04x %d", id, reg, value);
    g_rec->frames.push_back(b);
    return ServoBusResult::kOk;
}
ServoBusResult fake_target(int id, double angle)
{
    char b[64];
    std::snprintf(b, sizeof(b), "target %d %.4f", id, angle);
    g_rec->frames.push_back(b);
    return ServoBusResult::kOk;
}
void fake_bcast(const double tau[7])
{
    bool zero = true;
    for (int i = 0; i < 7; ++i) zero = zero && tau[i] == 0.0;
    g_rec->frames.push_back(zero ? "torques 0" : "torques !0");
}

// The joint bus's registers and motion operations the soft limits use.
struct FakeBus final : TeachBus {
    ServoBusResult get_servo_16b(int id, int reg, int* value) override { return fake_get(id, reg, value); }
    ServoBusResult set_servo_16b(int id, int reg, int value) override { return fake_set(id, reg, value); }
    ServoBusResult set_target_angle(int id, double angle) override { return fake_target(id, angle); }
    void set_torques_bcast(const double tau[7]) override { fake_bcast(tau); }
};

class TeachLimits : public testing::Test {
protected:
    void SetUp() override
    {
        old_type_ = robot_type;
        old_model_ = model_number;
        g_rec = &rec_;
        teach_limit_reset();
    }
    void TearDown() override
    {
        teach_limit_reset();
        robot_type = old_type_;
        model_number = old_model_;
        g_rec = nullptr;
    }
    // Drives of the older gain set with position gain 1000 and speed gain 500.
    void old_gain_drives()
    {
        rec_.regs[{1, kRegGainGeneration}] = 2;
        for (int j = 1; j <= 6; ++j) {
            rec_.regs[{j, 0x0200}] = 1000;
            rec_.regs[{j, 0x0203}] = 500;
        }
    }
    std::vector<std::string> cycle(const JointArray q)
    {
        rec_.frames.clear();
        testing::internal::CaptureStdout();
        teach_mode_limit(bus_, q);
        out_ = testing::internal::GetCapturedStdout();
        return rec_.frames;
    }
    Recorder rec_;
    std::string out_;
    int old_type_ = 0, old_model_ = 0;
    FakeBus bus_;
};

}  // namespace

TEST_F(TeachLimits, ReadsGainSetsAndDerivesTeachGains)
{
    old_gain_drives();
    testing::internal::CaptureStdout();
    read_servo_gains(bus_, 1);
    const std::string out = testing::internal::GetCapturedStdout();
    TeachLimitView v = teach_limit_view();
    EXPECT_EQ(v.gain_gen, 0);
    EXPECT_EQ(v.pos_gain[3], 1000);
    EXPECT_EQ(v.teach_pos_gain[3], 300);
    EXPECT_EQ(v.teach_spd_gain[3], 100);
    EXPECT_NE(out.find("old id : 4 pos_kp : 1000 spd_kp : 500\r\n"), std::string::npos);
    // Register 0x0801 reading 3: the newer set; a failed gain read keeps the old value.
    rec_.regs[{1, kRegGainGeneration}] = 3;
    rec_.regs[{2, 0x0210}] = 777;
    rec_.regs[{2, 0x0211}] = 333;
    testing::internal::CaptureStdout();
    read_servo_gains(bus_, 1);
    const std::string out2 = testing::internal::GetCapturedStdout();
    v = teach_limit_view();
    EXPECT_EQ(v.gain_gen, 1);
    EXPECT_EQ(v.pos_gain[1], 777);
    EXPECT_EQ(v.teach_spd_gain[1], 66);
    EXPECT_EQ(v.pos_gain[0], 1000);
    EXPECT_NE(out2.find("new id : 2 pos_kp : 777 spd_kp : 333\r\n"), std::string::npos);
    EXPECT_EQ(out2.find("new id : 1"), std::string::npos);
    // A failed read of 0x0801: gain set unknown.
    rec_.regs.erase({1, kRegGainGeneration});
    read_servo_gains(bus_, 0);
    EXPECT_EQ(teach_limit_view().gain_gen, -1);
}

TEST_F(TeachLimits, HoldsJoint2OfType6AtItsUpperEdge)
{
    robot_type = 6;
    model_number = 8200;
    old_gain_drives();
    testing::internal::CaptureStdout();
    read_servo_gains(bus_, 0);
    testing::internal::GetCapturedStdout();

    // First cycle, every joint inside: each is released once to current mode.
    JointArray q = {0, 1.0, -1.0, -1.5, 0.5, 0, 0};
    std::vector<std::string> f = cycle(q);
    ASSERT_EQ(f.size(), 18u);
    EXPECT_EQ(f[0], "set 1 0x0200 1000");
    EXPECT_EQ(f[1], "set 1 0x0203 500");
    EXPECT_EQ(f[2], "set 1 0x0101 2");
    EXPECT_NE(out_.find("teach mode limit -> 6 return to normal teach mode\n"), std::string::npos);
    EXPECT_EQ(teach_limit_view().held, 0);
    EXPECT_TRUE(cycle(q).empty());  // a second cycle inside writes nothing

    // J2 at 2.07 rad: within 2° of 2.0944, held at 2.0595.
    q[1] = 2.07;
    f = cycle(q);
    const std::vector<std::string> expect = {"set 2 0x0200 300", "set 2 0x0203 100", "torques 0",
                                             "set 2 0x0101 0", "target 2 2.0595"};
    EXPECT_EQ(f, expect);
    EXPECT_NE(out_.find("teach mode limit -> 2 into angle soft limit mode\n"), std::string::npos);
    EXPECT_EQ(teach_limit_view().state[1], 0);
    EXPECT_EQ(teach_limit_view().held, 1);
    EXPECT_TRUE(cycle(q).empty());  // no repeat while it stays out
    EXPECT_EQ(out_, "");

    // Back inside: normal gains and current mode.
    q[1] = 1.5;
    f = cycle(q);
    const std::vector<std::string> back = {"set 2 0x0200 1000", "set 2 0x0203 500", "set 2 0x0101 2"};
    EXPECT_EQ(f, back);
    EXPECT_EQ(teach_limit_view().held, 0);
    rec_.frames.clear();
    exit_teach_mode_limit(bus_);  // nothing held: nothing written
    EXPECT_TRUE(rec_.frames.empty());
}

TEST_F(TeachLimits, Joint4NearMinusTwoPiAndUnknownGainSet)
{
    robot_type = 6;
    model_number = 8200;
    JointArray q = {0, 0, -1.0, -1.5, 0.5, 0, 0};
    cycle(q);
    q[3] = -6.2;
    const std::vector<std::string> f = cycle(q);
    // Gain set unknown: no gain writes, but the mode switch and the hold.
    char target[64];
    std::snprintf(target, sizeof(target), "target 4 %.4f", -2 * M_PI + 0.13962634015954636);
    const std::vector<std::string> expect = {"torques 0", "set 4 0x0101 0", target};
    EXPECT_EQ(f, expect);
    // Leaving teach mode with a joint held restores gains (none known: nothing written).
    rec_.frames.clear();
    exit_teach_mode_limit(bus_);
    EXPECT_TRUE(rec_.frames.empty());
    EXPECT_EQ(teach_limit_view().held, 0);
}

TEST_F(TeachLimits, Type7Joint4HeldAtItsNearerLowerEdge)
{
    robot_type = 7;
    model_number = 8405;  // J4 lower bound -0.10472, margin 0.13963: edge above zero
    old_gain_drives();
    read_servo_gains(bus_, 0);
    JointArray q = {0, 0, 0, 1.0, 0, 0, 0};
    cycle(q);
    q[3] = 0.01;  // positive but within the margin of the lower bound
    const std::vector<std::string> f = cycle(q);
    ASSERT_FALSE(f.empty());
    char target[64];
    std::snprintf(target, sizeof(target), "target 4 %.4f", -0.10472 + 0.13962634015954636);
    EXPECT_EQ(f.back(), target);
    // exit after a held cycle restores the normal gains of joints 1-6.
    rec_.frames.clear();
    exit_teach_mode_limit(bus_);
    ASSERT_EQ(rec_.frames.size(), 12u);
    EXPECT_EQ(rec_.frames[6], "set 4 0x0200 1000");
    EXPECT_EQ(teach_limit_view().held, 0);
}

TEST_F(TeachLimits, JointStartingWithinItsMarginIsNotHeldUntilOnceInside)
{
    robot_type = 6;
    model_number = 8200;
    JointArray q = {0, 2.07, -1.0, -1.5, 0.5, 0, 0};
    const std::vector<std::string> f = cycle(q);
    for (const std::string& s : f) EXPECT_EQ(s.find("set 2 "), std::string::npos) << s;
    EXPECT_EQ(teach_limit_view().state[1], 0);
    EXPECT_EQ(teach_limit_view().held, 1);
}

TEST_F(TeachLimits, FiveAxisArmLeavesTheMissingSixthJointAlone)
{
    robot_type = 5;
    model_number = 8200;
    old_gain_drives();
    testing::internal::CaptureStdout();
    read_servo_gains(bus_, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("id : 6"), std::string::npos);
    const JointArray q = {0, 0, -1.0, 0.5, 0, 0, 0};
    const std::vector<std::string> f = cycle(q);
    EXPECT_EQ(f.size(), 15u);  // joints 1-5 released once each
    for (const std::string& s : f) EXPECT_NE(s.rfind("set 6 ", 0), 0u) << s;
    EXPECT_EQ(teach_limit_view().held, 0);
    rec_.frames.clear();
    exit_teach_mode_limit(bus_);
    EXPECT_TRUE(rec_.frames.empty());
}

// Without a joint bus the register reads succeed but answer nothing: the gain set stays unknown
// and no gains are taken from the untouched values, so nothing would be written as a gain of 0.
TEST_F(TeachLimits, NoJointBusLeavesTheGainSetUnknown)
{
    // What the joint bus answers before it is opened: 0, value as given.
    struct NoBus final : TeachBus {
        ServoBusResult get_servo_16b(int, int, int*) override { return ServoBusResult::kOk; }
        ServoBusResult set_servo_16b(int, int, int) override { return ServoBusResult::kOk; }
        ServoBusResult set_target_angle(int, double) override { return ServoBusResult::kOk; }
        void set_torques_bcast(const double[7]) override {}
    } none;
    old_gain_drives();
    read_servo_gains(none, 0);
    const TeachLimitView v = teach_limit_view();
    EXPECT_EQ(v.gain_gen, -1);
    EXPECT_EQ(v.pos_gain[0], 0);
    EXPECT_EQ(v.teach_pos_gain[0], 0);
}
