#pragma once
// The seams the configuration itself calls through: the joint bus (the
// force/torque model and the harmonic-drive type are read from it) and the
// robot model (joint ranges and kinematics options). They sit with the
// configuration, the lowest part of the state library that uses them; the
// robot state's other seams are in ry_state/ry_seams.h. Bound by the
// composition root like every seam.
#include <cstdint>
#include <cstring>
#include <vector>

#include "records/bus_result.h"
#include "seam/seam.h"

// Alternative joint solutions of an inverse kinematics (the model's own type, repeated here so the
// state need not include the model's headers; the two declarations are one type).
using IkSolutionList = std::vector<std::vector<double>>;

// Owner: the joint bus (RservoFun). Bound by the composition root once the bus exists.
struct ServoBus {
    static constexpr uint32_t kCodesBytes = 14;  // pack_codes block
    virtual ~ServoBus() = default;
    // Reads a 16-bit register (bus id, register, out value): kOk without a joint bus, value untouched.
    // A caller that must tell a read from no bus seeds the value with something no register holds.
    virtual ServoBusResult get_servo_16b(int /*id*/, int /*reg*/, int* /*value*/) { return ServoBusResult::kOk; }
    // Harmonic-drive type of the joints (out value): kNotOpen without a joint bus.
    virtual ServoBusResult get_hd_type(int* /*value*/) { return ServoBusResult::kNotOpen; }
    // Error codes of the joints (14 bytes); zeros without a joint bus.
    virtual void pack_codes(uint8_t* buf, uint32_t* len)
    {
        std::memset(buf + *len, 0, kCodesBytes);
        *len += kCodesBytes;
    }
};

// Owner: the robot model (the Robotics facade). Bound by the composition root.
// Every caller that keeps a frame of its own when there is no model checks the
// result: -1 leaves the outputs as given.
struct RobotModel {
    virtual ~RobotModel() = default;
    // Joints rad -> Frame4x4 in the user world frame, mm: 0, or -1 without a model.
    virtual int forward_kinematics(const double /*q*/[7], double /*T*/[16]) { return -1; }
    // Target, seed, out joints, jump-limited, alternatives or null, clip to +-pi: 0 or a negative code.
    virtual int inverse_kinematics(const double /*T*/[16], const double /*seed*/[7], double /*q*/[7],
                                   uint8_t /*jump_limited*/, IkSolutionList* /*solutions*/, uint8_t /*clip_to_pi*/)
    {
        return -1;
    }
    // Seed, start, target, out joints, step mm: 0 or a negative code.
    virtual int ik_line_steps(const double /*seed*/[7], const double /*start*/[16], const double /*target*/[16],
                              double /*q*/[7], double /*step_mm*/)
    {
        return -1;
    }
    // Joint-range table (lower[7], upper[7]) of the running robot type: 0, or -1 (arrays as given).
    virtual int joint_range(double /*lower*/[7], double /*upper*/[7]) { return -1; }
    virtual void enforce_analytical_kinematics(uint8_t /*on*/) {}
    // Reference angles[7], weights[7]: 0, or -1 (also without a seven-axis kinematics object).
    virtual int set_kelo7_ik_redundancy(const double /*jref*/[7], const double /*weights*/[7]) { return -1; }
};
