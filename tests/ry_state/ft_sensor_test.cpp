/*
 * Exercises the force-torque sensor path of the robot state: zeroing, filtering, load
 * compensation, overload detection and the force applications that depend on a running sensor.
 * Samples go in through ft_ssr_update and come back from get_ft_sensor_data, while the
 * compensation and the unfiltered read work on a raw reading set beforehand. Sensor, limits,
 * stored offsets and error code are shared by the whole process, so the fixture resets or restores
 * them around each test. A zeroing or an application request succeeds only after start().
 */
#include "ry_state/ft_sensor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <limits>
#include <thread>

#include "ry_config/ry_config.h"
#include "ry_state/ry_state.h"

namespace {

class FtSensorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const double joints[7] = {};
        state_init(joints, 0, 0);
        set_err(0);
        ft_sensor().init();
        ft_ssr_clear_load();
        // The overload tests overwrite these global limits, so TearDown needs copies taken before
        // the test body runs.
        std::memcpy(saved_limit_, ft_limit, sizeof(saved_limit_));
        std::memcpy(saved_zero_limit_, ft_zero_limit, sizeof(saved_zero_limit_));
        saved_ai15_ = ft_model_ai15;
        // The stored offsets live in the configuration, not in the fixture. Left over from an
        // earlier zeroing, they could be large enough to make an application request fail.
        const double zero[6] = {};
        EXPECT_EQ(Rconfig::set_ft_sen_zero(zero), ConfigResult::kOk);
    }
    void TearDown() override
    {
        std::memcpy(ft_limit, saved_limit_, sizeof(saved_limit_));
        std::memcpy(ft_zero_limit, saved_zero_limit_, sizeof(saved_zero_limit_));
        ft_model_ai15 = saved_ai15_;
        ft_sensor().init();
        // Stored straight into the block, so the reset does not depend on ft_app_set_state
        // accepting the request.
        ry_state_block().app_state.store(0);
        set_err(0);
    }
    // A failed ASSERT returns only from this helper, so the calling test goes on; the same holds
    // for feed().
    static void start() { ASSERT_EQ(ft_ssr_set_enable(1), 0); }
    static void feed(const double s[6], int n)
    {
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(ft_ssr_update(s), FTSensor::kUpdated);
    }

    double saved_limit_[8];
    double saved_zero_limit_[6];
    uint8_t saved_ai15_;
};

TEST_F(FtSensorTest, ZeroingAveragesTwentySamplesAndTheTwentyFirstEndsIt)
{
    start();
    ASSERT_EQ(ft_ssr_set_zero(), 0);
    double out[6];
    double mean[6] = {};
    for (int k = 0; k < FTSensor::kZeroSamples; ++k) {
        // Channel 0 climbs from 1.00 to 1.19 and channel 5 falls from 0.300 to 0.281, so over 20
        // samples their means are 1.095 and 0.2905. A sensor that kept just the first or last
        // sample would fail.
        const double s[6] = {1 + 0.01 * k, 2, 3, 0.1, 0.2, 0.3 - 0.001 * k};
        ASSERT_EQ(ft_ssr_update(s), FTSensor::kUpdated);
        for (int i = 0; i < 6; ++i)
            mean[i] += s[i] / FTSensor::kZeroSamples;
        EXPECT_EQ(get_ft_sensor_data(out, true), 1) << k;  // nothing to read while zeroing
        EXPECT_EQ(ft_ssr_is_zeroing(), 1);
    }
    // The 5 in channel 0 lies far outside the averaged samples. Counted in, it would move the mean
    // from 1.095 to 26.9 / 21 = 1.281.
    const double last[6] = {5, 2, 3, 0.1, 0.2, 0.3};
    ASSERT_EQ(ft_ssr_update(last), FTSensor::kUpdated);
    EXPECT_EQ(ft_ssr_is_zeroing(), 0);
    double zero[6], stored[6];
    ft_sensor().get_zero(zero);
    Rconfig::get_ft_sen_zero(stored);
    ASSERT_EQ(get_ft_sensor_data(out, true), 0);
    for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR(zero[i], mean[i], 1e-12) << i;
        EXPECT_NEAR(stored[i], mean[i], 1e-12) << i;
        // Channel 0 gives 5 - 1.095 = 3.905 at once, so the filter takes its first sample as the
        // starting value instead of climbing from zero.
        EXPECT_DOUBLE_EQ(out[i], last[i] - zero[i]) << i;  // the completing sample is the first filtered one
    }
}

TEST_F(FtSensorTest, ZeroingOfAConstantSampleGivesZeroData)
{
    start();
    const double s[6] = {1, 2, 3, 0.1, 0.2, 0.3};
    ASSERT_EQ(ft_ssr_set_zero(), 0);
    // 20 samples are averaged, one more ends the zeroing and ten then pass through the filter.
    feed(s, FTSensor::kZeroSamples + 1 + 10);
    double out[6];
    ASSERT_EQ(get_ft_sensor_data(out, true), 0);
    for (double v : out)
        EXPECT_NEAR(v, 0.0, 1e-12);

    // A save writes the offsets under their six keys (it rewrites an existing file).
    std::ofstream("ry_config.ini", std::ios::app).close();
    ASSERT_EQ(Rconfig::write_to_file(), ConfigResult::kOk);
    std::ifstream in("ry_config.ini");
    std::stringstream text;
    text << in.rdbuf();
    const double expected[6] = {1, 2, 3, 0.1, 0.2, 0.3};
    for (int i = 0; i < 6; ++i) {
        // Keys count from 1, so channel 0 is stored as ft_sen_zero_1.
        const std::string key = "ft_sen_zero_" + std::to_string(i + 1);
        const size_t at = text.str().find(key);
        ASSERT_NE(at, std::string::npos) << key;
        const size_t eq = text.str().find('=', at);
        // stod stops at the first character that is not part of the number, so the rest of the
        // file after the value does no harm.
        EXPECT_NEAR(std::stod(text.str().substr(eq + 1)), expected[i], 1e-6) << key;
    }
}

TEST_F(FtSensorTest, FilterStepAndConvergence)
{
    start();
    const double zeros[6] = {};
    // Settles the filter at zero first. The first filtered sample comes out unchanged, so a step
    // sent right away would not show the filter's response.
    feed(zeros, 10);
    const double step[6] = {10, 0, 0, 0, 0, 0};
    feed(step, 1);
    double out[6];
    ASSERT_EQ(get_ft_sensor_data(out, true), 0);
    EXPECT_DOUBLE_EQ(out[0], 2.0);  // 0.8 x 10 through the low-pass, a quarter of it in the average

    const double o[6] = {0.5, -1, 2, 0, 0.1, -0.1};
    ft_ssr_set_offset(o);
    const double s[6] = {3, 4, -5, 0.6, 0.7, 0.8};
    // The offsets changed in mid-stream, so the output has to settle again, on 3 - 0.5 = 2.5 for
    // channel 0 and -5 - 2 = -7 for channel 2.
    feed(s, 200);
    ASSERT_EQ(get_ft_sensor_data(out, true), 0);
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(out[i], s[i] - o[i], 1e-9) << i;
    // Unfiltered: the raw reading minus the offsets.
    set_ft_raw_data(s);
    get_ft_sensor_data(out, false);
    for (int i = 0; i < 6; ++i)
        EXPECT_DOUBLE_EQ(out[i], s[i] - o[i]) << i;
}

TEST_F(FtSensorTest, NonFiniteSampleNeverEntersFilterOrZeroing)
{
    start();
    const double s[6] = {4, 4, 4, 0, 0, 0};
    feed(s, 50);
    double before[6], after[6];
    ft_sensor().get_data(before);
    // A recursive low-pass feeds each output into the next, so one NaN let in would stay there for
    // good. The bad value sits in one channel only, yet the whole sample is refused.
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        double b[6] = {4, 4, bad, 0, 0, 0};
        EXPECT_EQ(ft_ssr_update(b), FTSensor::kBadSample);
    }
    ft_sensor().get_data(after);
    // Compares the bytes, so even a change in the last bit of the filter output is caught.
    EXPECT_EQ(std::memcmp(before, after, sizeof(before)), 0);

    // During a zeroing the bad sample is not counted either.
    ASSERT_EQ(ft_ssr_set_zero(), 0);
    feed(s, 5);
    double b[6] = {4, std::nan(""), 4, 0, 0, 0};
    EXPECT_EQ(ft_ssr_update(b), FTSensor::kBadSample);
    EXPECT_EQ(ft_sensor().zero_count(), 5);
}

TEST_F(FtSensorTest, StopAndEveryAcceptedRequestRestartTheZeroing)
{
    const double s[6] = {1, 1, 1, 0, 0, 0};
    EXPECT_EQ(ft_ssr_set_zero(), 1);  // not started: refused
    EXPECT_EQ(ft_ssr_is_zeroing(), 1);  // not enabled counts as zeroing
    start();
    ASSERT_EQ(ft_ssr_set_zero(), 0);
    feed(s, 7);
    // Seven samples are already counted here; the second request must drop them and start again
    // from 0.
    ASSERT_EQ(ft_ssr_set_zero(), 0);
    EXPECT_EQ(ft_sensor().zero_count(), 0);
    feed(s, 3);
    ft_ssr_set_enable(0);
    // After a stop this reads 0, although it read 1 before the first enable: the stream is still
    // enabled, only not started.
    EXPECT_EQ(ft_ssr_is_zeroing(), 0);
    EXPECT_EQ(ft_sensor().zero_count(), 0);
    EXPECT_EQ(ft_ssr_is_started(), 0);
    EXPECT_EQ(ft_sensor().is_enabled(), 1);  // a stop leaves the stream enabled
}

TEST_F(FtSensorTest, AcceptedZeroRequestClearsTheLoad)
{
    start();
    const double zero[6] = {};
    const double com[3] = {0, 0, 0.1};
    ft_ssr_set_load_offset(zero, com, 1.5);
    // load holds the mass first and the three centre coordinates after it, so load[3] is the 0.1
    // given as com[2].
    double z[6], load[4];
    ft_ssr_get_load_offset(z, load);
    EXPECT_DOUBLE_EQ(load[0], 1.5);
    EXPECT_DOUBLE_EQ(load[3], 0.1);
    // The averaged offsets already contain whatever hangs on the sensor, so a load kept beside
    // them would be compensated twice.
    ASSERT_EQ(ft_ssr_set_zero(), 0);
    ft_ssr_get_load_offset(z, load);
    for (double v : load)
        EXPECT_EQ(v, 0.0);
}

// The force is mass x 9.81 along g and the moment is the cross product com x force. With com =
// (0.1, 0, 0) and force (0, 0, -9.81) the y moment is -(0.1 x -9.81) = 0.981.
TEST(FtLoadWrench, WeightAndMomentOfTheLoad)
{
    const struct {
        double com[3];
        double g[3];
        double expected[6];
    } cases[] = {
        {{0, 0, 0.1}, {0, 0, -1}, {0, 0, -9.81, 0, 0, 0}},
        {{0.1, 0, 0}, {0, 0, -1}, {0, 0, -9.81, 0, 0.981, 0}},
        {{0, 0.2, 0}, {-1, 0, 0}, {-9.81, 0, 0, 0, 0, 1.962}},
    };
    for (const auto& c : cases) {
        double w[6];
        ft_load_wrench(1.0, c.com, c.g, w);
        for (int i = 0; i < 6; ++i)
            EXPECT_NEAR(w[i], c.expected[i], 1e-12) << i;
    }
}

TEST_F(FtSensorTest, OverloadLimitsPerChannel)
{
    // Six channel limits followed by two factors. The 3.0 applies to the negative side of channel
    // 2; elsewhere the cases use 1.5, so -226 trips channel 0 (150 x 1.5 = 225) and 6.1 trips
    // channel 5 (4 x 1.5 = 6).
    const double lim[8] = {150, 150, 200, 4, 4, 4, 1.5, 3.0};
    std::memcpy(ft_limit, lim, sizeof(lim));
    std::memset(ft_zero_limit, 0, sizeof(ft_zero_limit));
    const struct {
        double c[6];
        uint32_t mask;
    } cases[] = {
        {{0, 0, -601, 0, 0, 0}, 1u << 2},  // below -200 x 3.0
        {{0, 0, -599, 0, 0, 0}, 0},
        {{0, 0, 301, 0, 0, 0}, 1u << 2},   // above 200 x 1.5
        {{0, 0, 299, 0, 0, 0}, 0},
        {{-226, 0, 0, 0, 0, 6.1}, 1u | 1u << 5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ft_overload_mask(c.c), c.mask) << c.c[2];
    // Without a zero limit, 349 is above 200 x 1.5 = 300 and would set bit 2; the zero limit
    // widens the allowed range.
    ft_zero_limit[2] = 50;
    const double with_margin[6] = {0, 0, 349, 0, 0, 0};
    EXPECT_EQ(ft_overload_mask(with_margin), 0u);
}

TEST_F(FtSensorTest, OverloadInTheCompensationRaises53AndStopsTheStream)
{
    // Both factors are 1.25, which puts the threshold at 400 x 1.25 = 500, between the readings
    // 499 and 501 used below.
    const double lim[8] = {400, 400, 400, 20, 20, 20, 1.25, 1.25};
    std::memcpy(ft_limit, lim, sizeof(lim));
    std::memset(ft_zero_limit, 0, sizeof(ft_zero_limit));
    ft_model_ai15 = 1;  // checked on the raw reading
    start();
    double f[6], r[6];
    const double ok[6] = {0, 0, 499, 0, 0, 0};
    set_ft_raw_data(ok);
    EXPECT_EQ(ft_ssr_compensate(f, r, 0.0) == kFtCompOverload, false);
    EXPECT_EQ(get_err(), 0);
    const double over[6] = {0, 0, 501, 0, 0, 0};
    set_ft_raw_data(over);
    EXPECT_EQ(ft_ssr_compensate(f, r, 0.0), kFtCompOverload);
    EXPECT_EQ(get_err(), ERR_FT_OVERLOAD);
    EXPECT_EQ(ft_ssr_is_started(), 0);
    // The outputs must hold finite numbers even when the call reports an overload.
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(std::isfinite(f[i]));
        EXPECT_TRUE(std::isfinite(r[i]));
    }
}

TEST_F(FtSensorTest, ApplicationNeedsAStartedSensorAndAKnownValue)
{
    EXPECT_EQ(ft_app_set_state(1), 1);  // stopped sensor: refused, nothing raised
    EXPECT_EQ(get_err(), 0);
    EXPECT_EQ(get_app_state(), 0);
    start();
    // Sent after start(), so the refusal can only come from the unknown value. It returns 2 and
    // raises an error, unlike the stopped sensor's silent 1.
    EXPECT_EQ(ft_app_set_state(3), 2);
    EXPECT_EQ(get_err(), ERR_FT_APP);
    set_err(0);
    EXPECT_EQ(ft_app_set_state(1), 0);
    EXPECT_EQ(get_app_state(), 1);
    ft_ssr_set_enable(0);
    EXPECT_EQ(get_app_state(), 0);  // forced to none with the stream stopped
}

TEST_F(FtSensorTest, ZeroOffsetsBeyondSevenTenthsOfTheirRangeRefuseAnApplication)
{
    start();
    // 0.71 of the channel limit is just over the allowed 0.7. The offsets are written to the
    // configuration without running a zeroing, and the request is still refused.
    const double big[6] = {0, 0, 0.71 * ft_limit[2], 0, 0, 0};
    EXPECT_EQ(Rconfig::set_ft_sen_zero(big), ConfigResult::kOk);
    EXPECT_EQ(ft_app_set_state(2), 1);
    EXPECT_EQ(get_err(), ERR_FT_ZERO);
}

TEST_F(FtSensorTest, SwitchingApplicationsPassesThroughNone)
{
    start();
    ASSERT_EQ(ft_app_set_state(1), 0);
    std::atomic<bool> saw_none{false};
    std::atomic<bool> done{false};
    // Polls every millisecond, fine enough to catch a pause of about 100 ms at state 0 between the
    // two applications.
    std::thread watch([&] {
        while (!done.load()) {
            if (ry_state_block().app_state.load() == 0)
                saw_none = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ft_app_set_state(2), 0);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    done = true;
    watch.join();
    EXPECT_TRUE(saw_none.load());
    // Only a lower bound is checked, so a slow machine cannot fail the test.
    EXPECT_GE(ms, 100);
    EXPECT_EQ(get_app_state(), 2);
}

}  // namespace
