// Force/torque commands through the dispatcher: the sensor, the applications,
// the parameter blocks of the motor's force/torque unit and the reply bytes.
#include <cmath>
#include <limits>

#include <optional>

#include "cmd_fixture.h"
#include "debug/log_write_buf.h"
#include "motor/ft_control.h"
#include "ry_config/ry_config.h"
#include "ry_state/ft_sensor.h"
#include "ry_state/ry_state.h"

namespace {

constexpr uint8_t kFailed = 0x08;  // state byte: the command failed

// Sends commands through run and then compares the reply, the stored configuration and the motor's
// force/torque unit. The sensor, the unit and the configuration outlive a test, so SetUp brings
// them to a known start and TearDown stops what a test has switched on.
class FtCmdTest : public CmdTest {
protected:
    void SetUp() override
    {
        CmdTest::SetUp();
        rybus_register_ft_handlers();
        ft_sensor().init();
        set_err(0);
        set_war(0);
        unit_.load_config();  // frames, switches and targets start at 0
        ft_ssr_clear_load();
        unit_.set_in_service(true);  // as while a motor process runs
        // Makes the unit the force/torque state that the commands see. The binding sits in an
        // optional so that TearDown can end it before the unit goes out of service.
        app_bound_.emplace(&unit_);
        // Fixes the configured impedance, because later tests rely on the mass 0.5 as the value
        // that is kept or reported.
        double m[6] = {0.5, 0.5, 0.5, 0.005, 0.005, 0.005}, k[6] = {1000, 1000, 1000, 10, 10, 10},
               d[6] = {0, 0, 0, 0, 0, 0};
        EXPECT_EQ(Rconfig::set_imp_params(m, k, d), ConfigResult::kOk);
    }
    void TearDown() override
    {
        app_bound_.reset();
        unit_.set_in_service(false);
        ft_sensor().init();
        // A test may leave an application selected through command 202; the next one expects 0.
        ry_state_block().app_state.store(0);
        set_err(0);
        set_war(0);
        CmdTest::TearDown();
    }
    // Builds the common head of the parameter commands: one byte for the frame, then one byte per
    // switch, 7 bytes for the usual six axes.
    static Bytes frame_switches(int frame, std::initializer_list<int> sw)
    {
        Bytes b;
        b.u8(frame);
        for (int s : sw)
            b.u8(s);
        return b;
    }

    ForceControl& unit_ = force_control();
    std::optional<SeamBinding<ForceTorqueState>> app_bound_;
};

// Only selector 1 gives the raw values; a missing selector, 0 and 2 all give the compensated ones.
// The two sets differ in sign, so a mix-up shows on every axis.
TEST_F(FtCmdTest, ReadGivesTheCompensatedValuesOrWithSelectorOneTheRawOnes)
{
    const double ext[6] = {1, 2, 3, 4, 5, 6}, raw[6] = {-1, -2, -3, -4, -5, -6};
    set_ft_ext_data(ext);
    set_ft_raw_data(raw);
    const struct {
        Bytes data;
        const double* expected;
    } cases[] = {{Bytes{}, ext}, {Bytes{}.u8(1), raw}, {Bytes{}.u8(0), ext}, {Bytes{}.u8(2), ext}};
    for (const auto& c : cases) {
        Reply r = run(200, c.data);
        ASSERT_TRUE(r.got);
        // Six values of four bytes each.
        ASSERT_EQ(r.data.size(), 24u);
        for (int i = 0; i < 6; ++i)
            EXPECT_FLOAT_EQ(r.f32(4 * i), c.expected[i]);
    }
}

// A sensor that failed, on its bus or in its readings, is not enabled again
// while its error stands: the request stops the stream and answers failure.
TEST_F(FtCmdTest, EnableDisableAndTheSensorErrorsThatForbidEnabling)
{
    Reply r = run(201, Bytes{}.u8(1));
    EXPECT_EQ(r.state & kFailed, 0);
    EXPECT_EQ(ft_ssr_is_started(), 1);
    EXPECT_EQ(get_runing(), RUN_STOP_CHANGE);

    // The first error number depends on the configured bus id of the sensor, the second reports
    // failed readings. Both must block the enable.
    for (int err : {Rconfig::get_ft_sen_id() + 10, static_cast<int>(ERR_FT_READ)}) {
        SCOPED_TRACE(err);
        // The stream is started first, so the check below proves that the refused request stopped
        // it.
        ASSERT_EQ(ft_ssr_set_enable(1), 0);
        set_err(err);
        r = run(201, Bytes{}.u8(1));
        EXPECT_EQ(r.state & kFailed, kFailed);
        EXPECT_EQ(ft_ssr_is_started(), 0);
        set_err(0);
    }

    r = run(203);
    ASSERT_EQ(r.data.size(), 1u);
    EXPECT_EQ(r.data[0], 0);
}

// While the emergency stop holds the sensor's supply off, an enable is refused:
// by its error, and by the pressed input after a client cleared the error.
TEST_F(FtCmdTest, EnableRefusedWhileTheEmergencyStopIsPressed)
{
    struct Pressed final : EstopSource {
        int estop_state() override { return 1; }
    } pressed;
    for (bool by_error : {true, false}) {
        SCOPED_TRACE(by_error ? "error 1" : "input pressed");
        // Declared inside the loop so that the pressed input ends with its round. Each round has
        // only one cause, which shows that either is enough on its own, and the enable after the
        // loop shows that neither leaves a lasting block.
        std::optional<SeamBinding<EstopSource>> input;
        if (by_error)
            set_err(1);
        else
            input.emplace(&pressed);
        Reply r = run(201, Bytes{}.u8(1));
        EXPECT_EQ(r.state & kFailed, kFailed);
        EXPECT_EQ(ft_ssr_is_started(), 0);
        set_err(0);
    }
    Reply r = run(201, Bytes{}.u8(1));
    EXPECT_EQ(r.state & kFailed, 0);
    EXPECT_EQ(ft_ssr_is_started(), 1);
}

// An application other than 0 needs a started sensor. The same command is refused before the
// enable and accepted after it, and 203 then reports the number that was set.
TEST_F(FtCmdTest, ApplicationRefusedWithoutSensorAndReadBack)
{
    Reply r = run(202, Bytes{}.u8(1));
    EXPECT_EQ(r.state & kFailed, kFailed);
    ft_ssr_set_enable(1);
    const double zero[6] = {};
    EXPECT_EQ(Rconfig::set_ft_sen_zero(zero), ConfigResult::kOk);
    r = run(202, Bytes{}.u8(2));
    EXPECT_EQ(r.state & kFailed, 0);
    r = run(203);
    EXPECT_EQ(r.data.at(0), 2);
    r = run(202, Bytes{}.u8(0));
    EXPECT_EQ(r.data.size(), 0u);
}

TEST_F(FtCmdTest, LoadCentreIsMillimetresInTheSettingsAndMetresInTheLoad)
{
    // The ten floats are the mass, the centre of the load in three axes and six zero offsets. The
    // settings keep the centre as sent, while the load used by the sensor gets it divided by 1000:
    // 10 becomes 0.010 and 100 becomes 0.100.
    Reply r = run(205, Bytes{}.f32s({2.0, 10, -20, 100, 1, 2, 3, 0.1, 0.2, 0.3}));
    EXPECT_EQ(r.state & kFailed, 0);
    double zero[6], mass, com[3];
    Rconfig::get_ft_sen_load(zero, &mass, com);
    EXPECT_FLOAT_EQ(mass, 2.0);
    EXPECT_FLOAT_EQ(com[2], 100.0);
    EXPECT_FLOAT_EQ(zero[1], 2.0);
    double z[6], load[4];
    ft_ssr_get_load_offset(z, load);
    EXPECT_FLOAT_EQ(load[0], 2.0);
    EXPECT_NEAR(load[1], 0.010, 1e-7);
    EXPECT_NEAR(load[3], 0.100, 1e-6);
    EXPECT_FLOAT_EQ(z[5], 0.3);
}

// Each payload has the right length and a single NaN or infinity, placed in a different group of
// values each time. Such a command must fail as a whole, before it changes the run state, the
// configuration or the motor's unit.
TEST_F(FtCmdTest, NonFiniteParametersAreRefusedWithWarningTwelve)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    Bytes imp = frame_switches(0, {1, 1, 1, 0, 0, 0});
    imp.f32s({0.5, nan, 0.5, 0.005, 0.005, 0.005}).f32s({1, 1, 1, 1, 1, 1}).f32s({0, 0, 0, 0, 0, 0});
    // The infinity is the first of the last six values, the limits, which follow three groups of
    // six gains.
    Bytes pid = Bytes{}.f32s({0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                              inf, 100, 100, 1, 1, 1});
    Bytes force = frame_switches(0, {1, 0, 0, 0, 0, 0});
    force.f32s({nan, 0, 0, 0, 0, 0}).f32s({0, 0, 0, 0, 0, 0});
    Bytes loadb = Bytes{}.f32s({1, 0, 0, inf, 0, 0, 0, 0, 0, 0});
    Bytes impv = Bytes{}.f32s({0.5, 0.5, 0.5, 0.005, 0.005, 0.005, 1, 1, 1, 1, 1, 1, nan, 0, 0, 0, 0, 0});
    const struct {
        int code;
        Bytes data;
    } cases[] = {{207, imp}, {208, pid}, {209, force}, {205, loadb}, {210, impv}};
    double m0[6], k0[6], d0[6];
    Rconfig::get_imp_params(m0, k0, d0);
    for (const auto& c : cases) {
        set_war(0);
        // Set for each case, so that a command which changes the run state before checking its
        // values is noticed.
        set_runing(RUN_STOPPED);
        Reply r = run(c.code, c.data);
        EXPECT_EQ(r.state & kFailed, kFailed) << c.code;
        EXPECT_EQ(get_war(), WAR_BAD_PARAM) << c.code;
        EXPECT_EQ(get_runing(), RUN_STOPPED) << c.code;  // refused before anything changed
    }
    double m[6], k[6], d[6];
    Rconfig::get_imp_params(m, k, d);
    EXPECT_EQ(m[1], m0[1]);
    uint8_t f, sw[6];
    double t[6], x[6];
    // The gains and limits are not needed here; the call takes null for the parts a caller leaves
    // out. The refused 209 asked for switch x, so a 0 shows that it did not get through.
    unit_.get_force_ctrl_config(&f, sw, t, x, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(sw[0], 0);
}

TEST_F(FtCmdTest, ImpedanceCommandsTheirLimitsAndWhatReachesTheMotor)
{
    // 207: a negative mass keeps the configured one, the others are applied.
    Bytes imp = frame_switches(1, {1, 0, 1, 0, 0, 1});
    // Three outcomes in one group: mass -1 keeps the configured 0.5, 0.8 is taken as it is, and
    // 5.0 is limited to 1.0.
    imp.f32s({-1, 0.8, 5.0, 0.002, 0.002, 0.002}).f32s({500, 500, 500, 5, 5, 5}).f32s({9, 9, 9, 9, 9, 9});
    Reply r = run(207, imp);
    EXPECT_EQ(r.state & kFailed, 0);
    uint8_t frame, sw[6];
    double m[6], k[6], d[6];
    unit_.get_imp_config(&frame, sw, m, k, d);
    EXPECT_EQ(frame, 1);
    EXPECT_EQ(sw[2], 1);
    EXPECT_EQ(sw[1], 0);
    EXPECT_FLOAT_EQ(m[0], 0.5);  // kept
    EXPECT_FLOAT_EQ(m[1], 0.8);
    EXPECT_FLOAT_EQ(m[2], 1.0);  // configuration limit
    EXPECT_FLOAT_EQ(d[0], 9.0);

    // 210 changes only the configuration; 211 brings it to the motor with new switches.
    r = run(210, Bytes{}.f32s({0.3, 0.3, 0.3, 0.003, 0.003, 0.003, 100, 100, 100, 1, 1, 1, 2, 2, 2, 2, 2, 2}));
    EXPECT_EQ(r.state & kFailed, 0);
    unit_.get_imp_config(&frame, sw, m, k, d);
    // The motor still has 0.8 from command 207, although 0.3 is already in the configuration.
    EXPECT_FLOAT_EQ(m[1], 0.8);
    // This payload carries only the frame and the switches. The mass 0.3 and stiffness 100 found
    // afterwards must therefore come from the configuration.
    r = run(211, frame_switches(0, {0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(r.state & kFailed, 0);
    unit_.get_imp_config(&frame, sw, m, k, d);
    EXPECT_EQ(frame, 0);
    EXPECT_EQ(sw[1], 1);
    EXPECT_FLOAT_EQ(m[1], 0.3);
    EXPECT_FLOAT_EQ(k[1], 100.0);
}

TEST_F(FtCmdTest, ForceControlGainsAndTargets)
{
    // Values above a limit are reduced, not refused: the gain 0.2 becomes 0.05. The speed limits
    // are also divided by 200 on their way to the unit, so 300 is capped at 200 and arrives as
    // 1.0, and 2 is capped at pi/2 first.
    Reply r = run(208, Bytes{}.f32s({0.2, 0.01, 0.01, 0.01, 0.01, 0.01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                    300, 100, 100, 2, 1, 1}));
    EXPECT_EQ(r.state & kFailed, 0);
    uint8_t frame, sw[6];
    double t[6], x[6], kp[6], ki[6], kd[6], lim[6];
    unit_.get_force_ctrl_config(&frame, sw, t, x, kp, ki, kd, lim);
    EXPECT_FLOAT_EQ(kp[0], 0.05);            // the configuration's cap
    EXPECT_NEAR(lim[0], 200.0 / 200, 1e-9);  // the configuration caps at 200 mm/s before the motor's 250
    EXPECT_NEAR(lim[3], M_PI / 2 / 200, 1e-9);

    Bytes force = frame_switches(0, {0, 0, 1, 0, 0, 0});
    // The third target is far above what the unit allows and ends at ft_limit for that axis, while
    // the command still succeeds.
    force.f32s({0, 0, 1e6, 0, 0, 0}).f32s({1, 2, 3, 4, 5, 6});
    r = run(209, force);
    EXPECT_EQ(r.state & kFailed, 0);
    unit_.get_force_ctrl_config(&frame, sw, t, x, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(sw[2], 1);
    EXPECT_EQ(t[2], ft_limit[2]);
    EXPECT_FLOAT_EQ(x[5], 6.0);
}

// Checks fixed offsets, since a client finds each value by its position. The impedance part has
// its frame at 50, six switches from 51 and 18 floats from 57, so the force part starts at 57 + 72
// = 129. Its floats begin at 136, and 36 of them reach the reserved byte at 280.
TEST_F(FtCmdTest, ConfigurationBlockIs281BytesAfterTheStateByte)
{
    // The two parts get different frames and switches, so a block filled from the wrong part would
    // fail the checks.
    Bytes force = frame_switches(1, {1, 0, 0, 0, 0, 1});
    force.f32s({7, 0, 0, 0, 0, 0}).f32s({0, 0, 0, 0, 0, 0});
    run(209, force);
    run(211, frame_switches(0, {0, 0, 1, 0, 0, 0}));
    ft_ssr_set_enable(1);
    Reply r = run(212);
    ASSERT_TRUE(r.got);
    ASSERT_EQ(r.data.size(), 281u);
    EXPECT_EQ(r.data[0], 0);                         // application
    EXPECT_EQ(r.data[1], 1);                         // started
    EXPECT_EQ(r.data[3], Rconfig::get_ft_sen_id());  // bus id
    EXPECT_EQ(r.data[50], 0);                        // impedance frame
    EXPECT_EQ(r.data[53], 1);                        // impedance switch z
    EXPECT_FLOAT_EQ(r.f32(57), 0.5);                 // impedance mass x
    EXPECT_EQ(r.data[129], 1);                       // force-control frame
    EXPECT_EQ(r.data[130], 1);
    EXPECT_EQ(r.data[135], 1);
    EXPECT_FLOAT_EQ(r.f32(136), 7.0);                // target x
    EXPECT_EQ(r.data[280], 0);                       // reserved
}

// Commands that must reach the motor's unit report failure when it is out of service. Reading the
// configuration block does not depend on it and still returns the full 281 bytes.
TEST_F(FtCmdTest, WithoutAMotorProcessTheParameterCommandsFail)
{
    unit_.set_in_service(false);
    Reply r = run(211, frame_switches(0, {1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(r.state & kFailed, kFailed);
    Bytes force = frame_switches(0, {0, 0, 0, 0, 0, 0});
    force.f32s({0, 0, 0, 0, 0, 0}).f32s({0, 0, 0, 0, 0, 0});
    r = run(209, force);
    EXPECT_EQ(r.state & kFailed, kFailed);
    EXPECT_EQ(run(212).data.size(), 281u);
}

}  // namespace
