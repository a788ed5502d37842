#pragma once
// What the joint servo functions use of the robot state, the configuration and
// the robot model, gathered in one table of function pointers. Each entry's
// default (servo_links.cpp) is the real operation where that subsystem exists,
// and otherwise the behaviour of a missing component. Entries are set before
// the threads that use them start; tests replace single entries.
#include <string>

struct ServoLinks {
    void (*set_err)(int code);                   // controller error (the robot state's rules apply)
    int (*get_collision_reb)();                  // 1 while a collision rebound runs
    int (*robot_type)();                         // RobotType of the configured arm
    int (*controller_hd_type)();                 // joint hardware type code of the configuration (3 = A or E)
    std::string (*motor_dev)();                  // device path of the joint bus
    // Rigid-body model torques at the joints with zero speeds and accelerations
    // (the gravity load), N·m, 7 entries; 0 on success.
    int (*gravity_torques)(const double joints[7], double torques[7]);
};

ServoLinks& servo_links();
// Puts every entry back to its default (tests).
void servo_links_restore();
