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

// The command side's view of the robot state, answered from fake_state().
struct FakeStateSeam final : StateAccess {
    int get_runing() override { return fake_state().runing.load(); }
    int get_runing_mode() override { return fake_state().mode.load(); }
    int get_err() override { return fake_state().err.load(); }
    int get_war() override { return fake_state().war.load(); }
    void set_err(int c) override { fake_state().err = c; }
    void set_war(int c) override { fake_state().war = c; }
    int get_fun_flag(int i) override { return i == 7 ? fake_state().collis_flag.load() : 0; }
    void set_busy(int i, int v) override
    {
        if (i == 0) {
            fake_state().busy0 = v;
            if (v)
                ++fake_state().busy0_sets;
        }
    }
    int get_collision_reb() override { return fake_state().collision_reb.load(); }
    int get_report_moving() override { return fake_state().report_moving.load(); }
    int wait_check_result(bool, int) override { return fake_state().check_result.load(); }
};

// Binds the fake for the life of a fixture (and clears it); the binding
// before it comes back at the end.
struct FakeStateBinding {
    FakeStateSeam impl;
    SeamBinding<StateAccess> bound{&impl};
    FakeStateBinding() { fake_state().clear(); }
};
