#pragma once
// Test stand-ins for the seams of the robot state and of the motor loop. A
// fixture holds a StateStubBinding / MotorStubBinding, which binds the
// stand-ins for its lifetime; a test sets single functions (captureless
// lambdas or plain functions) on state_stubs() / motor_stubs(), and a
// function left null keeps the interface's own "component not present"
// behaviour. A SeamBinding made inside (the real robot model, say) takes
// precedence for its own scope.
#include <atomic>
#include <cstdint>
#include <new>

#include "motor/cycle_parts.h"
#include "motor/motor_seams.h"
#include "ry_state/ry_seams.h"
#include "seam/seam.h"

struct StateStubs {
    std::atomic<int (*)(bool from_drives)> rproc_reset{nullptr};
    std::atomic<int (*)(int type, RingQue** out)> que_get{nullptr};
    std::atomic<void (*)(uint32_t word)> cgpio_set_digit_auxoutput{nullptr};
    std::atomic<int (*)()> cgpio_get_digit_auxinput{nullptr};
    std::atomic<int (*)()> cgpio_get_digit_auxoutput{nullptr};
    std::atomic<int (*)()> cgpio_get_analog_input1{nullptr};
    std::atomic<int (*)()> cgpio_get_analog_input2{nullptr};
    std::atomic<int (*)()> cgpio_get_analog_output1{nullptr};
    std::atomic<int (*)()> cgpio_get_analog_output2{nullptr};
    std::atomic<void (*)(uint8_t* buf, uint32_t* len)> cgpio_pack_status{nullptr};
    std::atomic<void (*)(uint8_t* buf, uint32_t* len)> cgpio_pack_alarm{nullptr};
    std::atomic<void (*)(uint8_t* buf, uint32_t* len)> cgpio_pack_digit_auxoutput{nullptr};
    std::atomic<int (*)(int id, int reg, int value)> tgpio_set_servo_16b{nullptr};
    std::atomic<void (*)(uint8_t* buf, uint32_t* len)> pack_tool_codes{nullptr};
    std::atomic<int (*)(int id, int reg, int* value)> get_servo_16b{nullptr};
    std::atomic<int (*)(int* value)> get_hd_type{nullptr};
    std::atomic<void (*)(uint8_t* buf, uint32_t* len)> pack_servo_codes{nullptr};
    std::atomic<int (*)()> ft_ssr_is_started{nullptr};
    std::atomic<int (*)(int app)> set_app_state{nullptr};
    std::atomic<void (*)(uint8_t space)> velocity_ctrl_set_space{nullptr};
    std::atomic<int (*)(const double q[7], double T[16])> forward_kinematics{nullptr};
    std::atomic<void (*)(double lower[7], double upper[7])> get_joint_range{nullptr};
    std::atomic<void (*)(uint8_t on)> enforce_analytical_kinematics{nullptr};
    std::atomic<int (*)(const double jref[7], const double weights[7])> set_kelo7_ik_redundancy{nullptr};
    std::atomic<void (*)(double cmd_v[7], double cmd_a[7], double fdb_v[7], double fdb_a[7])> motor_get_joint_motion{nullptr};
    std::atomic<void (*)(double cmd_v[6], double fdb_v[6], double cmd_a[6], double fdb_a[6])> motor_get_tcp_motion{nullptr};
    std::atomic<void (*)(uint8_t* buf, uint32_t* len)> motor_pack_speed_report{nullptr};
    std::atomic<void (*)()> test_xr17v35x_two_ports{nullptr};
    std::atomic<void (*)()> test_xr17v35x_four_ports{nullptr};

    void clear()
    {
        // Every member is an atomic pointer with a trivial destructor.
        this->~StateStubs();
        new (this) StateStubs();
    }
};

struct MotorStubs {
    std::atomic<int (*)(const rybus_t* cmd, int type, int task_id, int code, int n, const uint8_t* bytes)> send_feedback{nullptr};
    std::atomic<int (*)(uint32_t task_seq, int32_t* task_id, rybus_t* cmd)> get_task_origin{nullptr};

    void clear()
    {
        this->~MotorStubs();
        new (this) MotorStubs();
    }
};

namespace seam_stubs_detail {

// Each member calls the stub when it is set, else the interface's own behaviour.
#define KELO_STUB_OR(stub, base, ...)                                \
    [&] {                                                              \
        auto f_ = (stub).load();                                       \
        return f_ != nullptr ? f_(__VA_ARGS__) : base(__VA_ARGS__);    \
    }()

struct Table final : ComponentTable {
    StateStubs* s;
    // A stand-in table without stages of its own: a reset has nothing to stop
    // (the unbound seam refuses instead).
    static int no_stages(bool) { return 0; }
    ResetResult reset(bool d) override { return static_cast<ResetResult>(KELO_STUB_OR(s->rproc_reset, no_stages, d)); }
    int que_get(int t, RingQue** o) override { return KELO_STUB_OR(s->que_get, ComponentTable::que_get, t, o); }
};
struct Cio final : ControlBoxIo {
    StateStubs* s;
    void set_digit_auxoutput(uint32_t w) override
    {
        KELO_STUB_OR(s->cgpio_set_digit_auxoutput, ControlBoxIo::set_digit_auxoutput, w);
    }
    int get_digit_auxinput() override { return KELO_STUB_OR(s->cgpio_get_digit_auxinput, ControlBoxIo::get_digit_auxinput); }
    int get_digit_auxoutput() override
    {
        return KELO_STUB_OR(s->cgpio_get_digit_auxoutput, ControlBoxIo::get_digit_auxoutput);
    }
    int get_analog_input1() override { return KELO_STUB_OR(s->cgpio_get_analog_input1, ControlBoxIo::get_analog_input1); }
    int get_analog_input2() override { return KELO_STUB_OR(s->cgpio_get_analog_input2, ControlBoxIo::get_analog_input2); }
    int get_analog_output1() override { return KELO_STUB_OR(s->cgpio_get_analog_output1, ControlBoxIo::get_analog_output1); }
    int get_analog_output2() override { return KELO_STUB_OR(s->cgpio_get_analog_output2, ControlBoxIo::get_analog_output2); }
    void pack_status(uint8_t* b, uint32_t* n) override { KELO_STUB_OR(s->cgpio_pack_status, ControlBoxIo::pack_status, b, n); }
    void pack_alarm(uint8_t* b, uint32_t* n) override { KELO_STUB_OR(s->cgpio_pack_alarm, ControlBoxIo::pack_alarm, b, n); }
    void pack_digit_auxoutput(uint8_t* b, uint32_t* n) override
    {
        KELO_STUB_OR(s->cgpio_pack_digit_auxoutput, ControlBoxIo::pack_digit_auxoutput, b, n);
    }
};
struct Tool final : ToolIo {
    StateStubs* s;
    // The stubs give the bus result's number.
    static int unbound_set_servo_16b(int i, int r, int v) { return bus_code(ToolIo{}.set_servo_16b(i, r, v)); }
    ServoBusResult set_servo_16b(int i, int r, int v) override
    {
        return static_cast<ServoBusResult>(KELO_STUB_OR(s->tgpio_set_servo_16b, unbound_set_servo_16b, i, r, v));
    }
    void pack_codes(uint8_t* b, uint32_t* n) override { KELO_STUB_OR(s->pack_tool_codes, ToolIo::pack_codes, b, n); }
};
struct Bus final : ServoBus {
    StateStubs* s;
    // The stubs give the bus result's number.
    static int unbound_get_servo_16b(int i, int r, int* v) { return bus_code(ServoBus{}.get_servo_16b(i, r, v)); }
    static int unbound_get_hd_type(int* v) { return bus_code(ServoBus{}.get_hd_type(v)); }
    ServoBusResult get_servo_16b(int i, int r, int* v) override
    {
        return static_cast<ServoBusResult>(KELO_STUB_OR(s->get_servo_16b, unbound_get_servo_16b, i, r, v));
    }
    ServoBusResult get_hd_type(int* v) override
    {
        return static_cast<ServoBusResult>(KELO_STUB_OR(s->get_hd_type, unbound_get_hd_type, v));
    }
    void pack_codes(uint8_t* b, uint32_t* n) override { KELO_STUB_OR(s->pack_servo_codes, ServoBus::pack_codes, b, n); }
};
struct Ft final : ForceTorqueState {
    StateStubs* s;
    int is_started() override { return KELO_STUB_OR(s->ft_ssr_is_started, ForceTorqueState::is_started); }
    int set_app_state(int a) override { return KELO_STUB_OR(s->set_app_state, ForceTorqueState::set_app_state, a); }
};
struct Velocity final : VelocityControl {
    StateStubs* s;
    void set_space(uint8_t sp) override { KELO_STUB_OR(s->velocity_ctrl_set_space, VelocityControl::set_space, sp); }
};
struct Model final : RobotModel {
    StateStubs* s;
    int forward_kinematics(const double q[7], double T[16]) override
    {
        return KELO_STUB_OR(s->forward_kinematics, RobotModel::forward_kinematics, q, T);
    }
    int joint_range(double lo[7], double hi[7]) override
    {
        auto f = s->get_joint_range.load();
        if (f == nullptr)
            return RobotModel::joint_range(lo, hi);
        f(lo, hi);
        return 0;
    }
    void enforce_analytical_kinematics(uint8_t on) override
    {
        KELO_STUB_OR(s->enforce_analytical_kinematics, RobotModel::enforce_analytical_kinematics, on);
    }
    int set_kelo7_ik_redundancy(const double j[7], const double w[7]) override
    {
        return KELO_STUB_OR(s->set_kelo7_ik_redundancy, RobotModel::set_kelo7_ik_redundancy, j, w);
    }
};
struct Readings final : MotorReadings {
    StateStubs* s;
    void joint_motion(double a[7], double b[7], double c[7], double d[7]) override
    {
        KELO_STUB_OR(s->motor_get_joint_motion, MotorReadings::joint_motion, a, b, c, d);
    }
    void tcp_motion(double a[6], double b[6], double c[6], double d[6]) override
    {
        KELO_STUB_OR(s->motor_get_tcp_motion, MotorReadings::tcp_motion, a, b, c, d);
    }
    void pack_speed_report(uint8_t* b, uint32_t* n) override
    {
        KELO_STUB_OR(s->motor_pack_speed_report, MotorReadings::pack_speed_report, b, n);
    }
};
struct Ports final : PortTests {
    StateStubs* s;
    void two_ports() override { KELO_STUB_OR(s->test_xr17v35x_two_ports, PortTests::two_ports); }
    void four_ports() override { KELO_STUB_OR(s->test_xr17v35x_four_ports, PortTests::four_ports); }
};
struct Feedback final : TaskFeedback {
    MotorStubs* s;
    int send_feedback(const rybus_t* c, int t, int id, int code, int n, const uint8_t* b) override
    {
        return KELO_STUB_OR(s->send_feedback, TaskFeedback::send_feedback, c, t, id, code, n, b);
    }
    int task_origin(uint32_t seq, int32_t* id, rybus_t* c) override
    {
        return KELO_STUB_OR(s->get_task_origin, TaskFeedback::task_origin, seq, id, c);
    }
};

#undef KELO_STUB_OR

}  // namespace seam_stubs_detail

// The motor loop's own-library parts as its tests hand them in: checks that
// pass (the interface's own refuse every target, and the loop's tests watch
// what it sends) and a force/torque unit without a sensor.
struct PassingChecks final : SafetyChecks {
    SafetyResult check(MotorCycle&, uint32_t, const double[7], const double[7], int, int64_t) override
    {
        return SafetyResult::kPass;
    }
    int limit_check_angle(const double[7], int, int) override { return 0; }
};
struct TestLoopParts {
    PassingChecks checks;
    ForceTorqueCycle no_ft;
};

// The innermost live set of stubs of one kind: a binding below registers
// itself for its lifetime, and the accessor reaches it.
template <class Stubs>
class StubScope {
public:
    StubScope() : prev_(current()) { current() = this; }
    ~StubScope() { current() = prev_; }
    StubScope(const StubScope&) = delete;
    StubScope& operator=(const StubScope&) = delete;

    Stubs stubs{};
    static StubScope*& current()
    {
        static StubScope* live = nullptr;
        return live;
    }

protected:
    // An adapter pointed at these stubs.
    template <class A>
    A* with(A* a)
    {
        a->s = &stubs;
        return a;
    }

private:
    StubScope* prev_;
};

// Binds stand-ins of every robot-state seam for its lifetime (a fixture holds
// one); state_stubs() reaches the innermost live one. Each stub function
// starts null, which is the interface's own behaviour.
class StateStubBinding : public StubScope<StateStubs> {
    seam_stubs_detail::Table table_;
    seam_stubs_detail::Cio cio_;
    seam_stubs_detail::Tool tool_;
    seam_stubs_detail::Bus bus_;
    seam_stubs_detail::Ft ft_;
    seam_stubs_detail::Velocity velocity_;
    seam_stubs_detail::Model model_;
    seam_stubs_detail::Readings readings_;
    seam_stubs_detail::Ports ports_;
    SeamBinding<ComponentTable> b1_{with(&table_)};
    SeamBinding<ControlBoxIo> b2_{with(&cio_)};
    SeamBinding<ToolIo> b3_{with(&tool_)};
    SeamBinding<ServoBus> b4_{with(&bus_)};
    SeamBinding<ForceTorqueState> b5_{with(&ft_)};
    SeamBinding<VelocityControl> b6_{with(&velocity_)};
    SeamBinding<RobotModel> b7_{with(&model_)};
    SeamBinding<MotorReadings> b8_{with(&readings_)};
    SeamBinding<PortTests> b9_{with(&ports_)};
};

inline StateStubs& state_stubs()
{
    return StubScope<StateStubs>::current()->stubs;
}

// The same for the motor loop's task feedback.
class MotorStubBinding : public StubScope<MotorStubs> {
    seam_stubs_detail::Feedback feedback_;
    SeamBinding<TaskFeedback> b1_{with(&feedback_)};
};

inline MotorStubs& motor_stubs()
{
    return StubScope<MotorStubs>::current()->stubs;
}
