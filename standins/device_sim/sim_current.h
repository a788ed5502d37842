#pragma once
// The current each joint drive reports in its feedback block while it holds the
// arm. A real arm at rest draws the current that carries its gravity load, and the
// controller's collision check compares the measured joint torques with the model
// torques; a simulator that reported zero there would look like a collision as
// soon as that check runs against a loaded pose.
#include <cstdint>

namespace sim {

constexpr int kJoints = 7;  // joint drives on the joint bus, ids 1 .. 7

// Fills currents[k] (drive current units: torque / gear ratio / torque constant x 100,
// the drives' own scale) for joint k + 1 at the present positions pulses[k]
// (encoder pulses). This is the one place where the arm's gravity load enters the
// simulator: it is meant to call the project's rigid-body model (gravity torques
// at the given angles with zero velocity and acceleration) once that model
// exists. Until then it reports zero current for every joint, which is exactly
// what the model gives for an arm whose gravity load is not known.
void gravity_currents(const int32_t pulses[kJoints], int16_t currents[kJoints]);

}  // namespace sim
