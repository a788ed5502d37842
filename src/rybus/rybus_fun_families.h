#pragma once
// Register functions of the handler families, called once from
// rybus_register_all_handlers().
#include "rybus/rybus_fun.h"

// How a family registers each of its handlers. The families serve disjoint
// codes the length table accepts, each once, so none is refused or taken by
// another family, and the result is not needed: a code something else took
// first keeps its handler.
void rybus_register_builtin(int code, RybusHandler handler);

void rybus_register_state_handlers();   // run state, mode, enable, brakes, simulation
void rybus_register_query_handlers();   // identity, joints, poses, kinematics, limits
void rybus_register_move_handlers();    // planned moves, queued settings, feedback check and mask
void rybus_register_stream_handlers();  // joint streaming targets, joint and Cartesian velocity
void rybus_register_traj_handlers();    // trajectory recording, save, load, playback, status, check
void rybus_register_ft_handlers();     // force/torque sensor, applications and their parameters
void rybus_register_inplan_handlers();  // outputs after a delay or at a position, counter, payload
void rybus_register_settings_handlers(); // offsets, sensitivities, reduced mode, fence, DH, common parameters, file
void rybus_register_servo_handlers();    // drive and tool-bus registers, motor zero, bus codes, pass-through
void rybus_register_io_handlers();       // control-box inputs and outputs, IO functions, status, reset on stop
void rybus_register_calib_handlers();  // TCP, orientation, user frame and world offset calibration
void rybus_register_iden_handlers();   // friction and payload identification
void rybus_register_sys_handlers();    // timer service, common info
