#pragma once
// A robot state for command-side tests: plain atomics bound through the
// command side's state seam, with the fields a test sets or checks.
#include <atomic>

#include "rybus/rybus_state_seam.h"

struct FakeState {
    std::atomic<int> runing{4};
    std::atomic<int> mode{0};
    std::atomic<int> err{0};
    std::atomic<int> war{0};
    std::atomic<int> collis_flag{0};
    std::atomic<int> collision_reb{0};
    std::atomic<int> report_moving{0};
    std::atomic<int> check_result{255};
    std::atomic<int> busy0{0};
    std::atomic<int> busy0_sets{0};

    void clear()
    {
        runing = 4;
        mode = 0;
        err = 0;
        war = 0;
        collis_flag = 0;
        collision_reb = 0;
        report_moving = 0;
        check_result = 255;
        busy0 = 0;
        busy0_sets = 0;
    }
};

inline FakeState& fake_state()
{
    static FakeState s;
    return s;
}

inline void bind_fake_state()
{
    RybusStateOps ops{};
    ops.get_runing = [] { return fake_state().runing.load(); };
    ops.get_runing_mode = [] { return fake_state().mode.load(); };
    ops.get_err = [] { return fake_state().err.load(); };
    ops.get_war = [] { return fake_state().war.load(); };
    ops.set_err = [](int c) { fake_state().err = c; };
    ops.set_war = [](int c) { fake_state().war = c; };
    ops.get_fun_flag = [](int i) { return i == 7 ? fake_state().collis_flag.load() : 0; };
    ops.set_busy = [](int i, int v) {
        if (i == 0) {
            fake_state().busy0 = v;
            if (v)
                ++fake_state().busy0_sets;
        }
    };
    ops.get_collision_reb = [] { return fake_state().collision_reb.load(); };
    ops.get_report_moving = [] { return fake_state().report_moving.load(); };
    ops.wait_check_result = [](bool, int) { return fake_state().check_result.load(); };
    rybus_bind_state(ops);
    fake_state().clear();
}
