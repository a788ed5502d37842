#pragma once
// The robot-model facade. Every other subsystem reaches the model through these
// process-wide functions: model building for the running robot type, forward
// and inverse kinematics between the user world frame with the tool centre point
// and the robot's base frame with the flange, the POE calibration, and (through
// RoboticsDynamics) the model torques, collision credits and wrench estimates.
//
// Units: positions in mm, angles in rad, Frame4x4 row-major with the
// translation in elements 3, 7 and 11, joints as JointArray.
//
// Concurrency: the kinematics objects, the offsets W and C (with inverses) and
// the POE state are published as immutable snapshots; a rebuild or a setting
// change builds a complete new snapshot and swaps it in one atomic step, and a
// replaced object is freed only when the last caller that took it is done.
// Callers never keep a model object across calls.
#include <cstdint>

#include "model/kinematics_types.h"
#include "model/robotics_dynamics.h"
#include "model/self_collision.h"

class KeloKinematicsBase;
struct LinkParams;

// Link parameters of a robot type from its built-in DH table and built-in
// dynamics set (selector as DynParamSet takes it), without touching the
// process-wide model: for a second model of the same arm (the device
// simulator's drives).
enum class LinkParamsResult : int {
    kOk = 0,
    kUnknown = -1,  // no kinematics for the type, or no dynamics set for the selector
};
[[nodiscard]] LinkParamsResult builtin_link_params(int type, int selector, LinkParams* lp);

// Result of loading the POE calibration file; a model build raises error 42
// for any value below kNoFile.
enum class PoeResult : int {
    kOk = 0,
    kNoFile = -1,       // no file, no usable serial number, or the file is no YAML
    kEntryCount = -2,   // the file has not exactly 7 entries
    kNotMap = -3,       // the top level is not a map
    kBadValue = -4,     // a value is missing or not a number
    kRange = -5,        // a value out of range or not finite, an axis not of unit length, a home rotation not orthonormal
    kImplausible = -6,  // every twist zero, or the home position too far from the DH model
};

class Robotics : public RoboticsDynamics {
public:
    // ---- Model building ----

    // Builds the model of the running robot type: self-collision library and
    // tool model, DH table, joint ranges, kinematics object, POE calibration,
    // link parameters and dynamics model. With load_dyn_config the
    // dynamic-configuration file and identity are selected again first.
    // Failures are raised as controller errors 41, 42, 43; the build never
    // stops early.
    static void init(bool load_dyn_config);
    // Copies offsets, payload, sensitivities and gravity from the configuration
    // into the model. Returns the gravity step's result: 0, or -1 when the
    // dynamics model refused the direction.
    static int update_params();
    // 1 when the last build found a valid dynamics parameter set.
    static uint8_t dyn_params_valid();
    // Five-axis closed-form inverse kinematics on or off (nothing without a
    // five-axis object).
    static void enforce_analytical_kinematics(uint8_t on);
    // Passes the reference angles and weights to the seven-axis object (the one
    // being built during a build): 0, or -1 out of range or without an object.
    static int set_kelo7_ik_redundancy(const double jref[7], const double weights[7]);
    // Applies a DH change (28 values: 7 rows of theta rad, d mm, alpha rad,
    // a mm; modes of dump_dh_params) and rebuilds the kinematics object of the
    // running type. Returns 0, or -1 when the values are not valid (nothing changed).
    static int set_dh_params(const double values[28], uint8_t mode);
    // Teach sensitivity (1..5) as last copied by update_params.
    static double teach_sensitivity();

    // ---- POE calibration ----

    // Reads "./poe_calibration_<serial>.yaml" and, when valid, switches k to
    // POE forward kinematics.
    [[nodiscard]] static PoeResult load_poe_calibration(KeloKinematicsBase* k);
    // Relation of each joint frame to the previous one (rows 1..6: x, y, z m,
    // roll, pitch, yaw rad; row 7 zero) from the POE twists; printed to
    // standard error, then marked valid.
    static void calc_adjacent_relations(const PoeParams& p, double table[7][6]);
    // 1 with the 7 x 6 table copied when the last POE load computed it, else 0
    // with out untouched.
    static int get_adjacent_relations(double out[42]);
    // 1 when the kinematics in use computes by POE, else 0.
    static int poe_in_use();

    // ---- Frames ----

    // out = W * T * C (without * C while POE is in use).
    static void apply_world_tool(const Frame4x4 T, Frame4x4 out);
    // out = W^-1 * T * C^-1 (without * C^-1 while POE is in use).
    static void remove_world_tool(const Frame4x4 T, Frame4x4 out);
    // out = T * C^-1.
    static void remove_tcp_offset(const Frame4x4 T, Frame4x4 out);
    // out = rotation of W times v; rotation of W^-1 times v.
    static void rotate_to_world(const double v[3], double out[3]);
    static void rotate_to_base(const double v[3], double out[3]);

    // ---- Kinematics ----

    // TCP frame in the user world frame; all zero for an undefined robot type
    // (with a message on standard error). Returns 0.
    static int forward_kinematics(const JointArray q, Frame4x4 T);
    // Joints reaching target (user world, TCP) from seed. jump_limited 1 solves
    // near the seed; 0 searches with restarts and fills the optional list of
    // alternative configurations (five- and six-axis). clip_to_pi bounds the
    // joint ranges of joints 1-6 to [-pi, pi]. 0 or a negative solver code
    // (kIkNoSolution .. kIkRestartsUsedUp); -1 for an undefined type.
    static int inverse_kinematics(const Frame4x4 target, const JointArray seed, JointArray q, uint8_t jump_limited,
                                  IkSolutionList* solutions, uint8_t clip_to_pi);
    // Frames of every joint in base coordinates; kRefused (frames unwritten)
    // for types without link frames (3, 8).
    [[nodiscard]] static ModelResult get_link_frames(const JointArray q, LinkFrames* frames);
    // Six-axis Jacobian (6 x 6, row-major, linear rows in mm/rad) for types 6,
    // 8, 9, 11, 12; J unwritten for other types. Returns 0.
    static int jacobian_6axis(const JointArray q, double J[36]);
    // Distance (mm) of point from the axis of joint n (1..7) at q; -1 for a bad n.
    static double dist_to_joint_axis(int n, const JointArray q, const double point[3]);
    // Largest joint speed (rad/s) of a joint move from the present joints to
    // target whose TCP moves at v (mm/s); kRefused (speed unwritten) when the
    // TCP would not move.
    [[nodiscard]] static ModelResult tcp_speed_to_joint_speed(const JointArray target, double* speed, double v);
    // Inverse kinematics along the straight line from start to target in steps
    // of step_mm (0 < step <= 10), each seeded with the previous solution; only
    // the last solve takes the target's orientation and writes q. 0, the first
    // failing solver code, or kIkBadLineStep for a bad step.
    static int ik_line_steps(const JointArray seed, const Frame4x4 start, const Frame4x4 target, JointArray q,
                             double step_mm);
};

// Incremental damping of the damped least-squares fallback of the dof-axis
// object (dof 5, 6 or 7); other dof values are logged and ignored.
void set_dls_ik_use_incremental_damping(int dof, bool on);

struct RobotModel;
// The facade as the robot model the state, the configuration and the planning
// chain reach through their RobotModel seam; the composition root binds it
// before the model is first built.
RobotModel& robotics_model();
