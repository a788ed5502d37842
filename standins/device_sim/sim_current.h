#pragma once
// The current each joint drive reports in its feedback block. A real arm draws
// the current that carries its gravity load, accelerates its links and
// overcomes joint friction; the controller's collision check compares the
// torque behind that current with its own model torques. The simulated drives
// therefore ask the controller's own dynamics model (the robot model library)
// for the torques at the present joints, speeds and accelerations, and turn
// them into drive current units with each joint's gear ratio and torque
// constant.
#include <cstdint>
#include <memory>
#include <string>

class dynamic_model;

namespace sim {

constexpr int kJoints = 7;            // joint drives on the joint bus, ids 1 .. 7
constexpr double kCycleHz = 250.0;    // target frames per second the drives interpolate
constexpr int kCurrentMax = 32767;    // largest current the 16-bit register can carry (drive units)

// The arm the drives belong to: robot type, link and friction parameters,
// payload. Without a model every torque is zero.
class ArmModel {
public:
    ArmModel();
    ~ArmModel();
    // Identity of the arm from its 14-character serial number (type from the
    // first letters, hardware number from characters 3 .. 6); selector picks
    // the built-in dynamics set as the controller does (its HD type for types
    // 5, 6, 7, 9, 12). friction_file: the dynamic-configuration file whose
    // friction parameters the controller loads ("" for none). False when the
    // type has no model; the arm then draws no current.
    bool build(const std::string& serial, int selector, const std::string& friction_file);
    bool valid() const { return model_ != nullptr; }
    int robot_type() const { return type_; }
    // Payload on the flange: mass kg, centre of mass mm in the last link's frame.
    bool set_payload(double mass, const double com_mm[3]);

    // Joint angle (rad) of joint k (0-based) at an encoder pulse count.
    double pulse_to_rad(int k, int32_t pulse) const;
    // Motor torques with friction (N·m) at joints q (rad), speeds dq (rad/s),
    // accelerations ddq (rad/s^2); zeros without a model.
    void torques(const double q[kJoints], const double dq[kJoints], const double ddq[kJoints],
                 double tau[kJoints]) const;
    // Drive current units for a joint torque: torque / gear / torque constant x 100,
    // clamped to the register's range.
    int16_t torque_to_current(int k, double tau) const;

private:
    int type_ = 0;                                  // robot type, 0 unknown
    double gear_[kJoints] = {100, 100, 100, 1, 2.4, 1, 1};  // gear ratio per joint
    std::shared_ptr<const dynamic_model> model_;    // null: no model
};

// Fills currents[k] (drive current units) for joint k + 1 from the torques the
// arm's dynamics ask for at q, dq, ddq plus an external torque ext (N·m) per
// joint that the drive holds against.
void gravity_currents(const ArmModel& arm, const double q[kJoints], const double dq[kJoints],
                      const double ddq[kJoints], const double ext[kJoints], int16_t currents[kJoints]);

}  // namespace sim
