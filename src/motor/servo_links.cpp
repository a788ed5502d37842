#include "motor/servo_links.h"

#include "runtime/platform_path.h"

namespace {

// Without the robot state there is nowhere to record an error; the raising
// site has logged it already.
void no_state_set_err(int) {}
int no_collision_reb() { return 0; }
int no_robot_type() { return 0; }
int no_hd_type() { return 0; }
std::string default_motor_dev() { return platform_path("/dev/ttyAMA1"); }

// Without a dynamics model every joint carries no load.
int no_gravity(const double[7], double torques[7])
{
    for (int k = 0; k < 7; ++k)
        torques[k] = 0.0;
    return -1;
}

ServoLinks defaults()
{
    ServoLinks l;
    l.set_err = &no_state_set_err;
    l.get_collision_reb = &no_collision_reb;
    l.robot_type = &no_robot_type;
    l.controller_hd_type = &no_hd_type;
    l.motor_dev = &default_motor_dev;
    l.gravity_torques = &no_gravity;
    return l;
}

}  // namespace

ServoLinks& servo_links()
{
    static ServoLinks links = defaults();
    return links;
}

void servo_links_restore()
{
    servo_links() = defaults();
}
