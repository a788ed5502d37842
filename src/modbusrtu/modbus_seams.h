#pragma once
// What the Modbus slave needs of the rest of the controller, one small
// interface per component. Each interface's own virtual functions are the
// behaviour of the component not being there (getters answer 0 and leave
// outputs untouched, setters do nothing, bus calls fail); the composition
// root binds the real ones through modbus_bind_register_hooks() and its own
// bindings before any server accepts.
//
// The tool board is reached through the tool IO process's own seam (ToolIo,
// ry_state/ry_seams.h): without the process tool reads fail (registers keep
// their last value) and tool writes are refused. The motion chain's
// stop-and-resynchronise step is the component table's (ComponentTable, the
// same header): without a table there is nothing to stop. The run state,
// mode, codes, pose and joints are read from the robot state by plain calls
// (it lies below). The enable and brake coils run the enable and brake commands' own
// handlers, and the joint speeds are read, through the command side's drive
// operations (RybusCmd, rybus/rybus_cmd_seam.h), whose own behaviour is the
// joint bus's and the motor loop's: without a bus every drive call succeeds
// without effect. The RTU line's settings are the configuration's, read and
// saved by plain calls. The control-box IO process is not reached from here: it binds its own hooks on
// holding registers 0, 1, 3, 4, coils 0-31 and discrete inputs 0-31 when it
// runs; without it those stay plain cells.
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/seam.h"

// Robot state, configuration and the motor loop's snapshots, but for the run
// state, mode, codes, pose and joints, which the register map reads directly.
struct ModbusRobot {
    virtual ~ModbusRobot() = default;
    virtual int set_runing(int) { return 0; }                   // RunState: 0 accepted or ignored, -1 refused
    virtual int set_runing_mode(uint32_t) { return -1; }        // MotionMode: 0 accepted, -1 refused
    virtual void set_payload_check_done(int) {}
    virtual int32_t get_counter() { return 0; }
    virtual void get_joint_temp(int32_t[7]) {}                  // deg C
    virtual void get_tcp_speed(double*) {}                      // mm/s
    virtual void get_load(double*, double[3]) {}                // kg, mm
    virtual void get_world_tcp_offset(double[6], double[6]) {}  // world, TCP: mm, rad
    virtual int get_reduced_on() { return 0; }
    virtual void set_reduced_on(int) {}
    virtual int get_fense_on() { return 0; }
    virtual void set_fense_on(int) {}
    virtual double control_period() { return 0.004; }           // s
    virtual void get_local_addr(char* out) { out[0] = '\0'; }   // out holds at least 16 bytes
};

// Binds the real robot state and configuration implementation, then the
// register map's hooks. The composition root binds
// ComponentTable and (once it exists) ToolIo itself, before calling this,
// before any server accepts.
void modbus_bind_register_hooks();
// Binds only the real implementation of this library's seam (robot state,
// configuration), without the register map.
void modbus_bind_sources();
