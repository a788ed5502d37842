#pragma once
// The command side as the servers reach it: every handler family
// registered, a command processor whose tasks go into a queue (read and
// dropped per input: motion is queued, never executed), the robot model of
// a type 6 arm, and a connection slot on a socket pair where replies go
// (read and dropped). The drives, the power request and the model rebuild
// are stand-ins that do nothing; everything else is the process's own.
#include <fcntl.h>
#include <sys/socket.h>

#include "fuzz_robot.h"
#include "fuzz_scratch.h"
#include "gcode/gcode_parser.h"
#include "interface/tcp_client.h"
#include "model/robotics.h"
#include "model/robotics_dynamics.h"
#include "online/traj_record.h"
#include "records/task_t.h"
#include "ry_state/ry_seams.h"
#include "rybus/drive_ops.h"
#include "rybus/rybus_fun.h"
#include "rybus/rybus_proc.h"
#include "seam/seam.h"

// No drives, no power request, no rebuild: nothing leaves the process.
struct FuzzCmd final : DriveOps {
    void get_joint_speeds(double v[7]) override
    {
        for (int i = 0; i < 7; ++i)
            v[i] = 0.0;
    }
    ServoBusResult get_ables(int values[6]) override
    {
        for (int i = 0; i < 6; ++i)
            values[i] = 1;
        return ServoBusResult::kOk;
    }
    ServoBusResult set_able(int, int) override { return ServoBusResult::kOk; }
    ServoBusResult set_ables(int) override { return ServoBusResult::kOk; }
    ServoBusResult into_pos_mods() override { return ServoBusResult::kOk; }
    ServoBusResult set_brake(int, int) override { return ServoBusResult::kOk; }
    ServoBusResult set_brakes(int) override { return ServoBusResult::kOk; }
    void reload_model() override {}
    PowerResult power_request(int) override { return PowerResult::kDone; }
};

struct FuzzCommandSide {
    RybusRing cmd_que{5};
    TaskRing task_que{4096, 2};
    FuzzCmd drives;
    Rybus_proc proc{&cmd_que, &task_que, drives};
    TcpClient slot;   // the connection replies are sent on
    int peer = -1;    // its other end

    void open_slot()
    {
        if (peer >= 0)
            close(peer);
        slot.reset();
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            std::abort();
        slot.open(sv[0], TCP_CMD_UDS, 0);  // a Unix connection: its state is read without TCP_INFO
        peer = sv[1];
        fcntl(peer, F_SETFL, O_NONBLOCK);
    }

    // The client reads what was sent so far and drops it (called after every
    // line or frame: an input of many short commands would otherwise fill the
    // socket's and the connection's buffers, and the connection is dropped).
    void drain()
    {
        uint8_t buf[4096];
        while (read(peer, buf, sizeof(buf)) > 0) {
        }
    }

    // A frame record routed to the slot, as the server fills it.
    rybus_t route() const
    {
        rybus_t r = rybus_make(INTF_SOCKET);
        r.sockfd = slot.sockfd;
        r.client = const_cast<TcpClient*>(&slot);
        r.client_gen = slot.generation;
        r.feedback_type = slot.feedback_type;
        return r;
    }

    // Before each frame or line: no task or step process runs here, so what
    // they would have finished is finished, and the check of a check-only
    // move passes at once instead of waiting seconds for them.
    static void stages_idle()
    {
        set_busy(BUSY_TASK, 0);
        set_busy(BUSY_STEP, 0);
        set_check_result(0);
    }

    // Everything back to the start of an input.
    void reset()
    {
        fuzz_reset_robot();
        task_t t;
        while (task_que.pop(&t) == 0) {
        }
        set_task_id_counter(1);
        gcode_parser() = GcodeParser{};
        if (slot.sockfd < 0 || !slot.is_connected())
            open_slot();
        slot.feedback_type = 0;
    }

    // What an input left behind: replies read and dropped, a trajectory save
    // it started finished (so the next input starts from the same state).
    void finish()
    {
        Traj_record::shutdown();
        drain();
    }
};

inline FuzzCommandSide& fuzz_command_side(const char* name)
{
    static FuzzCommandSide* side = nullptr;
    if (side != nullptr)
        return *side;
    const std::string& dir = fuzz_scratch_dir(name);
    std::string friction;
    for (int n = 1; n <= 7; ++n)
        friction += "KELO_AXIS" + std::to_string(n) +
                    ":\n  coulomb_p: 1.1\n  coulomb_n: 1.2\n  damping_p: 0.3\n  damping_n: 0.4\n  static: 2.5\n"
                    "  restrained_ratio: 0.8\n";
    fuzz_write_text(dir + "/root/home/hv/Kelo/dynconfig_KI840521010A01.yaml", friction);  // a type 6 arm
    fuzz_write_text("ry_config.ini", "");
    std::filesystem::create_directories(dir + "/root/usr/local/lib64");
    std::filesystem::copy_file(KELO_COLLISION_LIB, dir + "/root/usr/local/lib64/libkelo_collision.so");
    Seam<RobotModel>::bind(&robotics_model());
    Rconfig::init(0);
    const double zero[7] = {};
    state_init(zero, 0x7F, 0x7F);
    Robotics::init(false);
    rybus_register_all_handlers();
    fuzz_robot_set_up();  // after the identity: the start configuration keeps it
    side = new FuzzCommandSide;
    side->open_slot();
    return *side;
}
