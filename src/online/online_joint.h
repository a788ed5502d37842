#pragma once
// Online joint planning (motion mode 6): a joint move command replaces the
// target of our jerk-limited online generator (online/joint_otg.h), which the
// motor loop advances four times per control cycle by a quarter period, so
// that a client can re-target a moving arm smoothly.
//
// Command threads set targets and the motor loop's reset sets the position,
// both under the one priority-inheriting mutex; the motor loop copies the
// input under that mutex, runs the generator on its copy without it, and
// hands the sampled state back under it. Results other than "working" are
// logged once per change of result.
#include <pthread.h>

#include <cstdint>

#include "online/joint_otg.h"
#include "records/rybus_t.h"
#include "ry_state/stream_seams.h"

class OnlineJoint final : public OnlineJointStream {
public:
    OnlineJoint();
    ~OnlineJoint() override;

    int update(double q[7], rybus_t* cmd, double dt) override;
    void reset(const double q[7]) override;
    int set_target(const double limits[3], const double q[7], const rybus_t* cmd) override;

    // A copy of the generator's input (tests and diagnostics).
    otg::Input input();

private:
    pthread_mutex_t lock_;
    otg::Input input_{};            // current state, target and limits (under lock_)
    rybus_t cmd_{};                 // command of the current target (under lock_)
    uint8_t new_target_ = 0;        // 1 until the first working update of a new target (under lock_)
    uint8_t refused_logged_ = 0;    // a refused target has been logged since the last taken one (under lock_)
    otg::Generator gen_;            // the motor loop's generator
    otg::Output out_{};             // the motor loop's last sample
    int prev_result_ = otg::kWorking;  // result of the previous update, for logging each result once
};

// The process-wide online joint planner.
OnlineJoint& online_joint();
