#pragma once
// The streaming generators against a built six-axis model, at the nominal
// control rate (250 Hz) and joint speed maximum (pi rad/s).
#include <cmath>

#include "model/robotics_fixture.h"
#include "ry_config/ry_config.h"

class StreamTest : public ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        build(kType6);
        FREQUENCY = 250.0;
        control_period = 1.0 / 250.0;
        p2p_velo_max = M_PI;
        set_err(0);
    }
};

// A reachable joint position away from singularities and joint limits.
constexpr double kHome[7] = {0.2, -0.3, -0.5, 0.1, 0.6, -0.2, 0.0};
