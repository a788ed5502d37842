#pragma once
// Online Cartesian target (motion mode 7): line-move commands replace the
// target of this generator instead of queuing a task, and the motor loop
// advances it once per control cycle, so that the TCP can be re-targeted
// while it moves. It keeps the TCP's position and rotation with their first
// two derivatives, asks the online step planner for the cycle's linear and
// angular accelerations, integrates them and solves the joints of the new
// TCP frame. One priority-inheriting mutex guards state, target, limits and
// the command hand-over; the inverse kinematics runs outside it.
#include <pthread.h>

#include <cstdint>

#include "plan_velocity/scurve_math.h"
#include "records/online_cart_limits.h"
#include "records/rybus_t.h"
#include "ry_state/stream_seams.h"

class OnlineCart final : public OnlineCartStream {
public:
    OnlineCart();
    ~OnlineCart() override;

    int step(double q[7], const double joints[7], double frame[16], rybus_t* cmd_out, double dt) override;
    void reset(const double q[7]) override;
    int set_target(const double T[16], const OnlineCartLimits& lim, const rybus_t* cmd, bool relative) override;

    // Copies of the state and the target (tests and diagnostics).
    void snapshot(OnlineCartState* st, OnlineCartTarget* tg);

private:
    pthread_mutex_t lock_;
    OnlineCartState st_{};      // TCP now: position, rotation and their derivatives
    OnlineCartTarget tg_{};     // TCP to reach
    OnlineCartLimits lim_{};    // limits of the current target
    rybus_t cmd_{};             // command of the current target
    uint8_t new_target_ = 0;    // 1 until the first step of a new target
};

// The process-wide online Cartesian target.
OnlineCart& online_cart();
