#pragma once
// A bare robot state with a counting stand-in for the forward kinematics:
// rotation about z by joint 2 (rad), translation (100 * joint 1, 200, 300) mm.
#include <gtest/gtest.h>

#include <optional>

#include <atomic>
#include <cmath>

#include "ry_config/ry_config.h"
#include "support/seam_stubs.h"
#include "ry_state/ry_state.h"

inline std::atomic<int>& fk_counter() {
    static std::atomic<int> n{0};
    return n;
}

inline int fake_fk(const double q[7], double T[16]) {
    fk_counter().fetch_add(1);
    const double c = std::cos(q[1]);
    const double s = std::sin(q[1]);
    const double m[16] = {c, -s, 0, 100.0 * q[0], s, c, 0, 200, 0, 0, 1, 300, 0, 0, 0, 1};
    for (int i = 0; i < 16; ++i) T[i] = m[i];
    return 0;
}

class SnapshotFixture : public ::testing::Test {
protected:
    std::optional<StateStubBinding> state_stubs_;  // the robot state's seams, stand-ins
    void SetUp() override {
        state_stubs_.emplace();
        const double zero[7] = {};
        state_init(zero, 0, 0);
        state_stubs().forward_kinematics = &fake_fk;
        fk_counter() = 0;
    }
    void TearDown() override {
        state_stubs_.reset();
        const double zero[7] = {};
        state_init(zero, 0, 0);
    }
    static int fk_calls() { return fk_counter().load(); }
};
