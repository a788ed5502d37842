#pragma once
// Joint streaming (motion mode 1): a client streams joint targets at its own
// pace; once per control cycle the motor loop moves the commanded joints one
// speed-limited step toward the newest target. The generator also estimates
// the streamed target's TCP twist and joint velocities and accelerations from
// the spacing of the targets, which the motor loop publishes.
//
// The streamed target covers joints 1 to 6; the seventh joint keeps whatever
// the motor loop holds for it. Command threads set targets; the motor loop
// steps and reads the estimates. The target and the estimates each have
// their own priority-inheriting mutex; the commanded position belongs to the
// motor loop (and to its reset, which runs under the loop's cycle lock).
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "ry_state/stream_seams.h"

constexpr int kServojJoints = 6;  // joints carried by a streamed target

class ServojGen final : public ServojStream {
public:
    // ---- tunables of the step and the estimates ----
    static constexpr double kArrivedTol = 0.0001;   // rad: closer than this nothing is stepped
    static constexpr double kNewStreamGap = 0.25;   // s: a longer pause between targets starts a new stream

    ServojGen();
    ~ServojGen() override;

    int next_point(double q[7]) override;
    void tcp_velocity(double v[6]) override;
    void joint_velocity(double v[7]) override;
    void joint_acceleration(double a[7]) override;
    int set_target(const double q[7]) override;
    void reset(const double q[7]) override;

private:
    // Whether the last estimate is at most kNewStreamGap old (else the getters answer zeros).
    bool estimates_fresh() const;

    pthread_mutex_t target_lock_;               // guards target_ and the derivative inputs below
    pthread_mutex_t deriv_lock_;                // guards the estimates
    double target_[kServojJoints] = {};         // newest streamed target, rad
    double commanded_[kServojJoints] = {};      // position last handed to the motor loop, rad
    double frame_[16] = {};                     // TCP frame of the target (Frame4x4, mm)
    double prev_frame_[16] = {};                // TCP frame of the previous estimated target
    double prev_target_[kServojJoints] = {};    // target of the previous estimate, rad
    std::atomic<int64_t> last_update_ns_{0};    // monotonic time of the last estimate, ns (read by the getters)
    double period_hist_[3] = {};                // averaged update periods, newest first, s
    bool hist_empty_ = true;                    // no period of the present stream known yet
    double twist_[6] = {};                      // TCP velocity, mm/s and rad/s
    double prev_twist_[6] = {};                 // previous TCP velocity
    double joint_vel_[kServojJoints] = {};      // rad/s
    double prev_joint_vel_[kServojJoints] = {}; // rad/s
    double joint_acc_[kServojJoints] = {};      // rad/s^2
};

// The process-wide joint streaming generator.
ServojGen& servoj_gen();
