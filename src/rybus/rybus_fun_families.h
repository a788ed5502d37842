#pragma once
// Register functions of the handler families, called once from
// rybus_register_all_handlers().
void rybus_register_state_handlers();   // run state, mode, enable, brakes, simulation
void rybus_register_query_handlers();   // identity, joints, poses, kinematics, limits
void rybus_register_move_handlers();    // planned moves, queued settings, feedback check and mask
void rybus_register_stream_handlers();  // joint streaming targets, joint and Cartesian velocity
void rybus_register_traj_handlers();    // trajectory recording, save, load, playback, status, check
