#include "sim_current.h"

#include <cmath>
#include <cstdlib>

#include "model/dyn_params.h"
#include "model/dynamic_model.h"
#include "model/robotics.h"
#include "ry_config/ry_config.h"

namespace sim {

namespace {

constexpr double kPulsesPerTurn = 32768.0;  // encoder pulses per motor turn
constexpr int kTypeGear160 = 11;            // the arm type with 160:1 and 101:1 gears on joints 2 and 3
constexpr int kHardware8350 = 8350;         // hardware numbers that fix the type whatever the letters say
constexpr int kHardware8480 = 8480;
constexpr int kDriveTempC = 30;             // the drives' temperature register (friction derate input)

int axes_of_type(int type)
{
    switch (type) {
    case 3: case 7: return 7;
    case 5: return 5;
    default: return 6;
    }
}

}  // namespace

ArmModel::ArmModel() = default;
ArmModel::~ArmModel() = default;

bool ArmModel::build(const std::string& serial, int selector, const std::string& friction_file)
{
    model_.reset();
    type_ = 0;
    if (serial.size() < 6)
        return false;
    int type = 0;
    (void)Rconfig::sn_to_robot_type(serial, &type, nullptr);  // an unknown prefix leaves type 0, refused below
    const int hardware = std::atoi(serial.substr(2, 4).c_str());
    if (hardware == kHardware8350)
        type = 8;
    else if (hardware == kHardware8480)
        type = kTypeGear160;
    // The dynamics set of types 8 and 11 is chosen by the hardware number, of type 3 by nothing.
    if (type == 8 || type == kTypeGear160)
        selector = hardware;
    else if (type == 3)
        selector = 1;
    LinkParams lp;
    if (builtin_link_params(type, selector, &lp) != LinkParamsResult::kOk)
        return false;
    auto m = std::make_shared<dynamic_model>();
    (void)m->Dyn_model(axes_of_type(type), lp, friction_file.c_str(), torque_const);  // no file: no friction
    type_ = type;
    if (type == kTypeGear160) {
        gear_[1] = 160;
        gear_[2] = 101;
    }
    model_ = std::move(m);
    return true;
}

bool ArmModel::set_payload(double mass, const double com_mm[3])
{
    if (!model_ || !(mass >= 0.0))
        return false;
    // Models are never changed once shared: a changed copy replaces the old one.
    auto m = std::make_shared<dynamic_model>(*model_);
    if (m->set_user_load(com_mm, mass) != DynResult::kOk)
        return false;
    model_ = std::move(m);
    return true;
}

double ArmModel::pulse_to_rad(int k, int32_t pulse) const
{
    return pulse * 2.0 * M_PI / kPulsesPerTurn / gear_[k];
}

void ArmModel::torques(const double q[kJoints], const double dq[kJoints], const double ddq[kJoints],
                       double tau[kJoints]) const
{
    for (int k = 0; k < kJoints; ++k)
        tau[k] = 0.0;
    if (!model_)
        return;
    const int temps[kJoints] = {kDriveTempC, kDriveTempC, kDriveTempC, kDriveTempC,
                                kDriveTempC, kDriveTempC, kDriveTempC};
    double tau_rb[kJoints] = {};
    model_->model_torques(tau, tau_rb, q, dq, ddq, temps);
}

int16_t ArmModel::torque_to_current(int k, double tau) const
{
    double kt[kJoints] = {};
    if (model_)
        model_->torque_constants(kt);
    if (!(kt[k] > 0.0))
        return 0;
    const double i = tau / gear_[k] / kt[k] * 100.0;
    if (std::isnan(i))
        return 0;
    // A torque beyond what the register can carry saturates, like a drive at its current limit.
    if (!(std::fabs(i) < kCurrentMax))
        return static_cast<int16_t>(i > 0 ? kCurrentMax : -kCurrentMax);
    return static_cast<int16_t>(i);
}

void gravity_currents(const ArmModel& arm, const double q[kJoints], const double dq[kJoints],
                      const double ddq[kJoints], const double ext[kJoints], int16_t currents[kJoints])
{
    double tau[kJoints];
    arm.torques(q, dq, ddq, tau);
    for (int k = 0; k < kJoints; ++k)
        currents[k] = arm.torque_to_current(k, tau[k] + ext[k]);
}

}  // namespace sim
