// System and calibration commands through the dispatcher: the timer
// service's request bytes and answers (a stand-in service on loopback), the
// common info by sub-code from the motor loop's failure records, and the
// calibration solvers against hand-computed frames.
#include <cmath>
#include <ctime>

#include "cmd_fixture.h"
#include "motor/safety_check.h"
#include "ry_state/ry_state.h"
#include "rybus/rybus_timer.h"
#include "runtime/rt_helpers.h"
#include "support/timer_service.h"

namespace {

constexpr uint8_t kFailed = 0x08;

Bytes i32s(std::initializer_list<int32_t> vs)
{
    Bytes out;
    for (int32_t v : vs)
        for (int k = 0; k < 4; ++k)
            out.u8((static_cast<uint32_t>(v) >> (8 * k)) & 0xFF);
    return out;
}

uint32_t be32(const std::vector<uint8_t>& b, size_t at)
{
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

class SysCmdTest : public CmdTest {
protected:
    void SetUp() override
    {
        CmdTest::SetUp();
        rybus_register_sys_handlers();
        rybus_register_calib_handlers();
        motor_safety().reset();
    }
    void TearDown() override
    {
        set_timer_service_ports(kTimerSetPort, kTimerCancelPort);
        motor_safety().reset();
        CmdTest::TearDown();
    }
    // A port with nothing listening on it.
    static int closed_port()
    {
        TimerServiceStandin gone(0, 1, 0);
        return gone.port();  // closed when `gone` ends
    }
};

TEST_F(SysCmdTest, SetTimerSendsTargetTimeIdCodeAndValuesBigEndian)
{
    TimerServiceStandin set(0, kTimerRequestBytes, 0);
    ASSERT_TRUE(set.ok());
    set_timer_service_ports(set.port(), closed_port());
    const uint64_t before = static_cast<uint64_t>(time(nullptr));
    Reply r = run(71, i32s({30, 2, 21, -5, 70000}));
    const uint64_t after = static_cast<uint64_t>(time(nullptr));
    ASSERT_TRUE(r.got);
    EXPECT_EQ(r.state & kFailed, 0);
    ASSERT_EQ(r.data.size(), 1u);
    EXPECT_EQ(r.data[0], 0);
    auto got = set.received();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), 24u);
    uint64_t target = 0;
    for (int i = 0; i < 8; ++i)
        target = (target << 8) | got[0][i];
    EXPECT_GE(target, before + 30);
    EXPECT_LE(target, after + 30);
    EXPECT_EQ(be32(got[0], 8), 2u);
    EXPECT_EQ(be32(got[0], 12), 21u);
    EXPECT_EQ(be32(got[0], 16), static_cast<uint32_t>(-5));
    EXPECT_EQ(be32(got[0], 20), 70000u);
}

TEST_F(SysCmdTest, TimerFailuresAnswerFF)
{
    struct Case {
        const char* what;
        bool listening;
        uint8_t answer;
        bool silent;
    };
    for (const Case& c : {Case{"refused by the service", true, 3, false}, Case{"nothing listening", false, 0, false},
                          Case{"accepts but never answers", true, 0, true}}) {
        std::optional<TimerServiceStandin> svc;
        int port = closed_port();
        if (c.listening) {
            svc.emplace(0, kTimerRequestBytes, c.answer, c.silent);
            port = svc->port();
        }
        set_timer_service_ports(port, port);
        const int64_t t0 = now_us();
        Reply r = run(71, i32s({1, 1, 2, 0, 0}));
        ASSERT_TRUE(r.got) << c.what;
        EXPECT_EQ(r.data.at(0), 0xFF) << c.what;
        EXPECT_EQ(r.state & kFailed, 0) << c.what << ": the command itself succeeded";
        // The silent service is given up after the time-out, not waited for.
        EXPECT_LT(now_us() - t0, 10000000) << c.what;
        EXPECT_EQ(get_war(), 0) << c.what;
    }
}

TEST_F(SysCmdTest, CancelTimerSendsTheIdAndRefusesIdsOutOfRangeWithoutConnecting)
{
    TimerServiceStandin cancel(0, 1, 0);
    set_timer_service_ports(closed_port(), cancel.port());
    Reply ok = run(72, i32s({5}));
    EXPECT_EQ(ok.data.at(0), 0);
    for (int32_t id : {0, 6, -1}) {
        Reply r = run(72, i32s({id}));
        ASSERT_TRUE(r.got);
        EXPECT_EQ(r.data.at(0), 0xFF) << id;
    }
    EXPECT_EQ(cancel.connections(), 1);
    EXPECT_EQ(cancel.received().at(0), (std::vector<uint8_t>{5}));
}

TEST_F(SysCmdTest, CommonInfoReadsTheSafetyCheckFailureRecords)
{
    // A joint-limit failure of teach mode leaves its record (result, joints).
    const double limit_q[7] = {1, 2, 3, 4, 5, 6, 7};
    motor_safety().record_angle_limit(-3, limit_q);

    Reply limit = run(234, Bytes{}.u8(103));
    ASSERT_EQ(limit.data.size(), 29u);
    EXPECT_EQ(limit.data[0], static_cast<uint8_t>(-3));
    EXPECT_EQ(limit.f32(1 + 4 * 6), 7.0f);

    struct Layout {
        int sub;
        size_t bytes;
    };
    for (Layout l : {Layout{1, 1}, Layout{2, 1}, Layout{50, 4}, Layout{101, 9}, Layout{102, 5}, Layout{104, 5},
                     Layout{105, 8},
                     Layout{106, 29}, Layout{107, 9}}) {
        Reply r = run(234, Bytes{}.u8(l.sub));
        ASSERT_TRUE(r.got) << l.sub;
        EXPECT_EQ(r.state & kFailed, 0) << l.sub;
        EXPECT_EQ(r.data.size(), l.bytes) << l.sub;
    }
    for (int sub : {0, 3, 108, 255}) {
        Reply r = run(234, Bytes{}.u8(sub));
        EXPECT_EQ(r.state & kFailed, kFailed) << sub;
        EXPECT_EQ(r.data, (std::vector<uint8_t>{0, 0, 0, 0})) << sub;
    }
}

// ---- Calibration ----

TEST_F(SysCmdTest, TcpPositionFromFourPosesOfAKnownTool)
{
    // Tool t = (10, 20, 30) mm on the flange, its tip held at P = (500, 100, 300):
    // each flange position is P - R t, for R = I, Rx(90), Ry(90), Rz(90).
    const double h = M_PI / 2;
    Bytes poses;
    poses.f32s({490, 80, 270, 0, 0, 0});
    poses.f32s({490, 130, 280, h, 0, 0});
    poses.f32s({470, 80, 310, 0, h, 0});
    poses.f32s({520, 90, 270, 0, 0, h});
    Reply r = run(111, poses);
    ASSERT_TRUE(r.got);
    EXPECT_EQ(r.state & kFailed, 0);
    ASSERT_EQ(r.data.size(), 12u);
    EXPECT_NEAR(r.f32(0), 10, 1e-2);
    EXPECT_NEAR(r.f32(4), 20, 1e-2);
    EXPECT_NEAR(r.f32(8), 30, 1e-2);

    // Four equal orientations leave the tool undetermined: the solver's failure.
    Bytes same;
    for (int k = 0; k < 4; ++k)
        same.f32s({100.0 + k, 0, 0, 0, 0, 0});
    EXPECT_EQ(run(111, same).state & kFailed, kFailed);
}

TEST_F(SysCmdTest, OrientationUserFrameAndWorldOffset)
{
    // The tool turned 0.3 rad further about z than the flange.
    Reply tcp = run(112, Bytes{}.f32s({0, 0, 0.5, 0, 0, 0.8}));
    ASSERT_EQ(tcp.data.size(), 12u);
    EXPECT_NEAR(tcp.f32(0), 0, 1e-5);
    EXPECT_NEAR(tcp.f32(4), 0, 1e-5);
    EXPECT_NEAR(tcp.f32(8), 0.3, 1e-5);

    // Points along +y, then -x: the frame's x axis is the base's y axis (a
    // quarter turn about z), answered as the base seen from that frame.
    Bytes pts;
    pts.f32s({0, 0, 0, 0, 0, 0}).f32s({0, 100, 0, 0, 0, 0}).f32s({-100, 100, 0, 0, 0, 0}).u8(0).u8(0);
    Reply user = run(113, pts);
    ASSERT_EQ(user.data.size(), 12u);
    EXPECT_NEAR(user.f32(8), -M_PI / 2, 1e-5);

    // World offset position -R o with R a quarter turn about z and o = (100, 0, 0).
    Reply world = run(114, Bytes{}.f32s({0, 0, M_PI / 2, 100, 0, 0}));
    ASSERT_EQ(world.data.size(), 12u);
    EXPECT_NEAR(world.f32(0), 0, 1e-4);
    EXPECT_NEAR(world.f32(4), -100, 1e-4);
    EXPECT_EQ(world.state & kFailed, 0);
}

}  // namespace
