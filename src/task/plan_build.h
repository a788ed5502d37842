#pragma once
// Building the plans of a task: fill the geometry and S-curve boundary
// conditions of one path segment (build_path), compute its profile, push it
// and advance the task process's last target (plam_curve).
//
// Plan building runs in the task thread. It reaches the task process, the
// configuration, the robot model, the robot state and the step process only
// through PlanHost, which the task process implements. PlanHost is not a seam:
// builder and host live in the same library, so the host is an ordinary
// parameter (PlanBuild::host) that the task process passes itself as, and
// tests pass a small host of their own; nothing binds it process-wide.
#include <cstdint>

#include "plan_velocity/plan_t.h"
#include "records/task_t.h"

// Motion limits and control frequency in force when a plan is built.
struct PlanLimits {
    double p2p_velo_max;  // joint speed maximum, rad/s
    double p2p_acc_max;   // joint acceleration maximum, rad/s^2
    double p2p_jerk;      // joint jerk, rad/s^3
    double trs_velo_max;  // linear speed maximum, mm/s
    double trs_acc_max;   // linear acceleration maximum, mm/s^2
    double trs_jerk;      // linear jerk, mm/s^3
    double frequency;     // control frequency FREQUENCY, Hz
};

// What plan building needs of its neighbours.
class PlanHost {
public:
    virtual ~PlanHost() = default;
    // Start of the next segment: the last target's pose and joints, or, for a
    // check-only plan inside a check-only chain, the step process's last joint
    // target and its forward kinematics.
    virtual void start_pose(uint8_t only_check, double pose[16]) = 0;
    virtual void start_joints(uint8_t only_check, double joints[7]) = 0;
    // Path velocity and acceleration at the end of the last planned segment.
    virtual double last_velo() = 0;
    virtual double last_acc() = 0;
    // Advance the last target (pose newer, or joints newer).
    virtual void set_last_pose(const double pose[16], double velo, double acc) = 0;
    virtual void set_last_joints(const double joints[7], double velo, double acc) = 0;
    // Robotics::forward_kinematics and Robotics::ik_line_steps (0 or a negative code).
    virtual int forward_kinematics(const double joints[7], double frame[16]) = 0;
    virtual int ik_line_steps(const double start_joints[7], const double start[16], const double target[16],
                              double joints[7], double step_mm) = 0;
    // TaskProc::push_plan: false when given up because a stop arrived.
    virtual bool push_plan(const plan_t& plan) = 0;
    // Number of plans queued for the step process (plan log).
    virtual int plan_queue_size() = 0;
    // CheckStage::set_check_mode (the step process) for a plan that moves nothing.
    virtual void set_check_mode(uint8_t only_check) = 0;
    // Robot state: controller error, and the result of a check-only move.
    virtual void set_err(int code) = 0;
    virtual void set_check_result(int code) = 0;
    virtual PlanLimits limits() = 0;
};

// The speeds of the last joint and Cartesian tasks after their clamps; G-code
// targets without a speed of their own take them.
struct RememberedSpeeds {
    double last_joint_velo = 0.3490658503988659;  // rad/s (20 deg/s)
    double last_joint_acc = 8.726646259971648;    // rad/s^2 (500 deg/s^2)
    double last_line_velo = 100.0;                // mm/s
    double last_line_acc = 2000.0;                // mm/s^2
};

// Roles of the pieces of a combined line-blend profile.
enum CombinedPiece : int { kPieceLine = 0, kPieceArc = 1, kPieceNextLine = 2 };

// A combined S-curve over a blended line, its blend arc and the following
// line, cut into one profile piece per plan (built by the task kinds' code).
struct CombinedProfile {
    uint8_t active;          // 1 while the pieces are to be used
    ScurveProfile piece[3];  // cumulative pieces by CombinedPiece, times and positions from the piece start
    double end_time[3];      // duration of each piece, s
    double end_velo[3];      // path velocity at each piece's end
    double end_acc[3];       // path acceleration at each piece's end
};

// Plan-building state kept by the task process for the life of the process.
struct PlanBuilder {
    PlanHost* host;             // the task process
    RememberedSpeeds speeds;    // see above
    CombinedProfile combined;   // see above
};

// Plans of fewer cycles than this only yield their task's finish feedback.
constexpr int32_t kPlanCountMin = 2;

// Clears and fills `plan` for a segment of kind `mvtype` (MOVE_TYPE) of the
// task; fills the translation (cdt_t) and rotation (cdt_r) conditions; may
// lower the task's velo and acc (speed clamps). `arc` is the geometry of
// kinds 4 and 6 (kind 6 scales its alpha by the task's percentage); null
// otherwise. `blend_next`: the segment ends at speed into the next one.
void build_path(PlanBuilder& b, task_t* task, curve_conditiont_t* cdt_t, curve_conditiont_t* cdt_r,
                ArcGeom* arc, plan_t* plan, int mvtype, int blend_next);

// Computes the profile of a built plan, pushes it and advances the last
// target. Failures are reported as controller errors (check results for
// check-only plans) and drop the plan.
void plam_curve(PlanBuilder& b, plan_t* plan, curve_conditiont_t* cdt_t, curve_conditiont_t* cdt_r, int mvtype);
