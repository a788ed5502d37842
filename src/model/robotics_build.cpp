// Building and refreshing the robot model behind the facade: the kinematics
// object of the running type with its POE calibration, the self-collision
// library, the dynamics parameter set and model, and the copies of the
// configuration the loops read. Every change is published as a new snapshot.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "debug/log_write_buf.h"
#include "runtime/shared_slot.h"
#include "model/dh_tables.h"
#include "model/dyn_params.h"
#include "model/dynamic_model.h"
#include "ry_config/joint_limits.h"
#include "maths/matrix_lib.h"
#include "model/robotics.h"
#include "model/robotics_model.h"
#include "model/self_collision.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_seams.h"
#include "ry_state/ry_state.h"
#include "runtime/platform_path.h"
#include "runtime/snapshot_slot.h"

// Torque constants of the drives, start values; the servo bus selects the
// hardware's constants into this table and the dynamic model keeps its address.
double torque_const[6] = {0.0612, 0.0612, 0.0678165, 0.67, 0.67, 0.67};

namespace {

constexpr const char* kDynconfigDir = "/home/hv/Kelo/";
constexpr int kMeshHardware = 8405;        // hardware number from which the arms carry meshes
constexpr int kSnWaitTries = 10;           // polls of the robot serial number
constexpr int kSnWaitMs = 10;              // pause between two polls (ms)
constexpr int kCollisionLinks = 6;         // first argument of the library's init
constexpr double kType9CollisDist = 3.0;   // self-collision margin of type 9 (mm)

const double kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

std::shared_ptr<const ModelSnapshot> initial_snapshot()
{
    auto s = std::make_shared<ModelSnapshot>();
    std::memcpy(s->W, kIdentity, sizeof kIdentity);
    std::memcpy(s->C, kIdentity, sizeof kIdentity);
    std::memcpy(s->Winv, kIdentity, sizeof kIdentity);
    std::memcpy(s->Cinv, kIdentity, sizeof kIdentity);
    s->teach_sens = 0.0;
    return s;
}

// Read lock-free by the real-time threads; replaced snapshots are freed by
// the writers, never by a reader's thread.
SnapshotSlot<ModelSnapshot>& snapshot_slot()
{
    static SnapshotSlot<ModelSnapshot> slot{initial_snapshot()};
    return slot;
}

// Serialises every writer of the model: builds, DH changes, setting changes of
// live objects, offset refreshes. Recursive because a build reaches the
// redundancy setter back through the configuration, and calls update_params.
std::recursive_mutex g_writer_mutex;

// The seven-axis object a build in this thread is configuring, not yet published.
thread_local Kelo7Kinematics* t_building7 = nullptr;

std::atomic<uint8_t> g_dyn_params_valid{0};
std::atomic<double> g_teach_sens{0.0};

// Copies the snapshot, lets change edit the copy, publishes it.
template <class Change>
void publish(Change&& change)
{
    std::lock_guard<std::recursive_mutex> lock(g_writer_mutex);
    auto next = std::make_shared<ModelSnapshot>(*snapshot_slot().load());
    change(*next);
    snapshot_slot().store(std::shared_ptr<const ModelSnapshot>(std::move(next)));
}

// Kinematics class of a robot type: 5, 6 or 7 axes, 0 for none.
int class_of_type(int type)
{
    switch (type) {
    case 3: case 7: return 7;
    case 6: case 8: case 9: case 11: case 12: return 6;
    case 5: return 5;
    default: return 0;
    }
}

bool type_uses_poe(int type)
{
    return type == 5 || type == 6 || type == 7 || type == 9 || type == 12;
}

// The facade behind the RobotModel seam.
struct RoboticsModel final : RobotModel {
    int forward_kinematics(const double q[7], double T[16]) override { return Robotics::forward_kinematics(q, T); }
    int inverse_kinematics(const double T[16], const double seed[7], double q[7], uint8_t jump_limited,
                           IkSolutionList* solutions, uint8_t clip_to_pi) override
    {
        return Robotics::inverse_kinematics(T, seed, q, jump_limited, solutions, clip_to_pi);
    }
    int ik_line_steps(const double seed[7], const double start[16], const double target[16], double q[7],
                      double step_mm) override
    {
        return Robotics::ik_line_steps(seed, start, target, q, step_mm);
    }
    int joint_range(double lower[7], double upper[7]) override
    {
        get_joint_range(lower, upper);
        return 0;
    }
    void enforce_analytical_kinematics(uint8_t on) override { Robotics::enforce_analytical_kinematics(on); }
    int set_kelo7_ik_redundancy(const double jref[7], const double weights[7]) override
    {
        return Robotics::set_kelo7_ik_redundancy(jref, weights);
    }
};

// Mesh directory of the type's self-collision model, or null.
const char* mesh_dir_of_type(int type)
{
    switch (type) {
    case 5: return "meshes/8405/kelo5/";
    case 6: return "meshes/8405/kelo6/";
    case 7: return "meshes/8405/kelo7/";
    case 9: return "meshes/hv_tiko6/";
    case 11: return "meshes/kelo6_800/";
    case 12: return "meshes/hv_sable/";
    default: return nullptr;
    }
}

void init_self_collision(int type)
{
    const char* dir = mesh_dir_of_type(type);
    const bool own_meshes = type == 9 || type == 11 || type == 12;
    if (!own_meshes && model_number < kMeshHardware) {
        collision_init(kCollisionLinks, nullptr, 0);
        return;
    }
    if (dir == nullptr) {
        log_printf("\n[Error: Robotics::init()]  Undefined 8405 Model!\n");
        return;
    }
    // Base mesh, then one mesh per link.
    const int links = joint_count_of_type(type);
    std::vector<std::string> names;
    names.push_back(std::string(dir) + "base.obj");
    for (int i = 1; i <= links; ++i) names.push_back(std::string(dir) + "link" + std::to_string(i) + ".obj");
    std::vector<const char*> paths;
    for (const std::string& n : names) paths.push_back(n.c_str());
    collision_init(kCollisionLinks, paths.data(), static_cast<int>(paths.size()));
}

void send_tool_model()
{
    double params[6] = {};
    const int tool = Rconfig::get_collis_tool(params);
    const int count = tool == 21 ? 2 : (tool == 22 ? 3 : 0);
    collision_set_tool(tool, static_cast<uint8_t>(Rconfig::get_compat_flag()), count, params);
}

// Joint ranges handed to a new kinematics object. A seven-axis object of type 7
// always gets the row of the older hardware; the range checks still use the
// row that matches the hardware.
void object_ranges(int type, double lower[kMaxJoints], double upper[kMaxJoints])
{
    std::memset(lower, 0, kMaxJoints * sizeof(double));
    std::memset(upper, 0, kMaxJoints * sizeof(double));
    (void)joint_range_of(type, type == 7 ? 0 : model_number.load(), lower, upper);  // unknown type: all zero
}

// The link relations of a new object at zero joints into the link block.
template <class K>
void write_link_relations(const K& k, LinkParams& lp)
{
    k.link_relations(reinterpret_cast<double(*)[9]>(&lp.joint_rot[0][0][0]), lp.joint_trans);
}

// Whether the dynamics model's result raises error 41 for this type.
bool dyn_result_fails(int type, DynParamResult r)
{
    switch (type) {
    case 5: case 12: return r != DynParamResult::kOk;
    // A missing or unreadable friction file leaves these types without friction, not failed.
    case 6: case 7: case 9: return r != DynParamResult::kOk && r != DynParamResult::kUnreadable;
    default: return false;
    }
}

int dyn_selector(int type)
{
    switch (type) {
    case 3: return 1;
    case 8: case 11: return model_number;
    default: return Rconfig::get_controller_hd_type();
    }
}

// Link relations, POE calibration (when load_poe and the type has one), then
// the object enters its slot complete. Returns the POE load result (kOk when
// not loaded).
template <class K>
[[nodiscard]] PoeResult finish_and_publish(const std::shared_ptr<K>& k, std::shared_ptr<const K> ModelSnapshot::*slot,
                                           int type, bool load_poe, LinkParams& lp)
{
    write_link_relations(*k, lp);
    const PoeResult poe =
        load_poe && type_uses_poe(type) ? Robotics::load_poe_calibration(k.get()) : PoeResult::kOk;
    publish([&](ModelSnapshot& s) { s.*slot = k; });
    return poe;
}

// Creates, configures and publishes the kinematics object of type from model
// (DH table). The build (load_poe) also applies the stored seven-axis
// redundancy and the POE calibration. Returns the POE load result.
[[nodiscard]] PoeResult build_kinematics(int type, const DhTable& model, bool load_poe, bool analytical,
                                         LinkParams& lp)
{
    double lower[kMaxJoints], upper[kMaxJoints];
    object_ranges(type, lower, upper);
    PoeResult poe = PoeResult::kOk;
    switch (class_of_type(type)) {
    case 5:
        poe = finish_and_publish(std::make_shared<Kelo5Kinematics>(model, upper, lower, analytical),
                                 &ModelSnapshot::k5, type, load_poe, lp);
        break;
    case 6:
        poe = finish_and_publish(std::make_shared<Kelo6Kinematics>(model, upper, lower), &ModelSnapshot::k6, type,
                                 load_poe, lp);
        break;
    case 7: {
        auto k = std::make_shared<Kelo7Kinematics>(model, upper, lower);
        if (load_poe && type == 7) {
            // The stored redundancy goes through the configuration, which
            // validates it against this object before storing it.
            double jref[7], weights[7];
            Rconfig::get_kelo7_ik_redundancy(jref, weights);
            t_building7 = k.get();
            // A refused redundancy is logged by the configuration and keeps the object's default.
            (void)Rconfig::set_kelo7_ik_redundancy(jref, weights);
            t_building7 = nullptr;
        }
        poe = finish_and_publish(k, &ModelSnapshot::k7, type, load_poe, lp);
        break;
    }
    default:
        break;
    }
    if (!load_poe || !type_uses_poe(type)) set_poe_calibrated(0);  // the new object has no POE
    return poe;
}

// Replaces the object in slot of s by an edited copy (settings of a live
// object); nothing happens without an object.
template <class K, class Edit>
void edit_in(ModelSnapshot& s, std::shared_ptr<const K> ModelSnapshot::*slot, Edit&& edit)
{
    if (!(s.*slot)) return;
    auto copy = std::make_shared<K>(*(s.*slot));
    edit(*copy);
    s.*slot = copy;
}

// The same on the published snapshot.
template <class K, class Edit>
void edit_object(std::shared_ptr<const K> ModelSnapshot::*slot, Edit&& edit)
{
    publish([&](ModelSnapshot& s) { edit_in(s, slot, edit); });
}

}  // namespace

// Flange Jacobian of the running type's object for the dynamics side.
DynResult flange_jacobian(const double q[7], double* J)
{
    const auto s = model_snapshot();
    switch (class_of_type(robot_type)) {
    case 7: if (s->k7) { s->k7->jacobian(q, J); return DynResult::kOk; } break;
    case 6: if (s->k6) { s->k6->jacobian(q, J); return DynResult::kOk; } break;
    case 5: if (s->k5) { s->k5->jacobian(q, J); return DynResult::kOk; } break;
    default: break;
    }
    return DynResult::kRefused;
}

LinkParamsResult builtin_link_params(int type, int selector, LinkParams* lp)
{
    std::memset(lp, 0, sizeof *lp);
    if (class_of_type(type) == 0) return LinkParamsResult::kUnknown;
    DhTable model;
    std::memset(&model, 0, sizeof model);
    (void)builtin_dh_table(type, &model, nullptr);  // a type with a class has a table
    double lower[kMaxJoints], upper[kMaxJoints];
    object_ranges(type, lower, upper);
    // The link relations come from a kinematics object of the type, exactly as
    // a model build takes them, without publishing it.
    switch (class_of_type(type)) {
    case 5: write_link_relations(Kelo5Kinematics(model, upper, lower, true), *lp); break;
    case 6: write_link_relations(Kelo6Kinematics(model, upper, lower), *lp); break;
    default: write_link_relations(Kelo7Kinematics(model, upper, lower), *lp); break;
    }
    const DynParamSet set(type, selector);
    set.copy_to_link_params(*lp);
    return set.valid() ? LinkParamsResult::kOk : LinkParamsResult::kUnknown;
}

std::shared_ptr<const ModelSnapshot> model_snapshot() { return snapshot_slot().load(); }

const KeloKinematicsBase* kinematics_of_type(const ModelSnapshot& s, int type)
{
    switch (class_of_type(type)) {
    case 7: return s.k7.get();
    case 6: return s.k6.get();
    case 5: return s.k5.get();
    default: return nullptr;
    }
}

void Robotics::init(bool load_dyn_config)
{
    std::lock_guard<std::recursive_mutex> lock(g_writer_mutex);
    if (load_dyn_config) (void)Rconfig::dynconfig_file();  // an unknown identity is logged; the wait below follows
    Rconfig::read_controller_sn();
    std::string sn = Rconfig::get_robot_sn();
    for (int i = 0; i < kSnWaitTries && sn.empty(); ++i) {
        sn = Rconfig::get_robot_sn();
        std::this_thread::sleep_for(std::chrono::milliseconds(kSnWaitMs));
    }
    const int type = robot_type;
    const std::string dyn_name = Rconfig::get_dynconfig_file_name();
    stderr_printf("Robot_type: %d, HD_type: %d, Target dyn config file to be loaded: %s\n", type,
                 Rconfig::get_controller_hd_type(), dyn_name.c_str());
    LinkParams lp;
    std::memset(&lp, 0, sizeof lp);
    init_self_collision(type);
    send_tool_model();

    uint8_t valid = 0;
    if (class_of_type(type) != 0) {
        if (type == 9) self_collis_dist = kType9CollisDist;
        DhTable model;
        std::memset(&model, 0, sizeof model);
        (void)builtin_dh_table(type, &model, nullptr);  // a type with a class has a table
        read_dh_file(&model, kDhFilePath);
        const bool analytical = Rconfig::get_allow_approx_motion() == 0;
        const PoeResult poe = build_kinematics(type, model, true, analytical, lp);
        // No file is no calibration, not a faulty one.
        if (poe != PoeResult::kOk && poe != PoeResult::kNoFile) set_err(42);

        const DynParamSet set(type, dyn_selector(type));
        set.copy_to_link_params(lp);
        const std::string path = dyn_name.empty() ? std::string() : platform_path(kDynconfigDir) + dyn_name;
        const DynParamResult r =
            dyn_model_init(joint_count_of_type(type), lp, path.c_str(), torque_const, FREQUENCY);
        if (dyn_result_fails(type, r)) set_err(41);
        valid = set.valid() ? 1 : 0;
    } else {
        set_poe_calibrated(0);
    }
    g_dyn_params_valid.store(valid);
    if (!valid) set_err(43);
    update_params();
}

int Robotics::update_params()
{
    std::lock_guard<std::recursive_mutex> lock(g_writer_mutex);
    double W[16], C[16], Wi[16], Ci[16];
    Rconfig::get_world_tcp_matrix(W, C);
    Rconfig::get_world_tcp_matrix_inv(Wi, Ci);
    const bool poe = get_poe_calibrated() != 0;
    double world[6], tcp[6];
    Rconfig::get_world_tcp_offset(world, tcp);
    const int type = robot_type;
    const double teach = Rconfig::get_teach_sens();
    // Offsets and, under POE, the tool frame of the object arrive in one snapshot.
    publish([&](ModelSnapshot& s) {
        std::memcpy(s.W, W, sizeof W);
        std::memcpy(s.C, C, sizeof C);
        std::memcpy(s.Winv, Wi, sizeof Wi);
        std::memcpy(s.Cinv, Ci, sizeof Ci);
        s.teach_sens = teach;
        if (!poe) return;
        // The configuration stored the offset only with an inverse: always taken.
        const auto set_tool = [&](KeloKinematicsBase& k) { (void)k.set_tool_frame(tcp); };
        switch (class_of_type(type)) {
        case 7: edit_in(s, &ModelSnapshot::k7, set_tool); break;
        case 6: edit_in(s, &ModelSnapshot::k6, set_tool); break;
        case 5: edit_in(s, &ModelSnapshot::k5, set_tool); break;
        default: break;
        }
    });
    double mass = 0.0, com[3] = {};
    Rconfig::get_load(&mass, com);
    // A refused payload is reported by the model; the rest is copied regardless.
    (void)dyn_set_user_load(com, mass);
    const double collis = Rconfig::get_collis_sens();
    set_collision_sensitivity(collis);
    g_teach_sens.store(teach);
    (void)dyn_set_fric_sensitivity(static_cast<unsigned>(teach));  // above 5: reported, the level kept
    double g[3];
    Rconfig::get_gravity_direction(g);
    for (double& v : g) v = v < -1.0 ? -1.0 : (v > 1.0 ? 1.0 : v);
    return dyn_set_gravity(g) == DynResult::kOk ? 0 : -1;
}

uint8_t Robotics::dyn_params_valid() { return g_dyn_params_valid.load(); }

double Robotics::teach_sensitivity() { return g_teach_sens.load(); }

void Robotics::enforce_analytical_kinematics(uint8_t on)
{
    std::lock_guard<std::recursive_mutex> lock(g_writer_mutex);
    if (!model_snapshot()->k5) return;
    edit_object(&ModelSnapshot::k5, [&](Kelo5Kinematics& k) { k.set_analytical(on != 0); });
    log_printf("Enforce Kelo5 Analytical Kinematics: %d\n", on);
}

int Robotics::set_kelo7_ik_redundancy(const double jref[7], const double weights[7])
{
    if (t_building7 != nullptr) return t_building7->set_ik_redundancy(jref, weights);
    std::lock_guard<std::recursive_mutex> lock(g_writer_mutex);
    int r = -1;
    edit_object(&ModelSnapshot::k7, [&](Kelo7Kinematics& k) { r = k.set_ik_redundancy(jref, weights); });
    return r;
}

int Robotics::set_dh_params(const double values[28], uint8_t mode)
{
    std::lock_guard<std::recursive_mutex> lock(g_writer_mutex);
    LinkParams lp;
    std::memset(&lp, 0, sizeof lp);
    const int type = robot_type;
    if (class_of_type(type) != 0) {
        DhTable model;
        std::memset(&model, 0, sizeof model);
        (void)builtin_dh_table(type, &model, nullptr);  // a type with a class has a table
        // Values that are not valid change nothing: the running object stays
        // (rebuilding on the built-in rows left in model would silently drop
        // an earlier change still in use), and the change is answered as failed.
        if (dump_dh_params(values, &model, mode, kDhFilePath) != DhResult::kOk)
            return -1;
        // A five-axis object starts on the numeric solver until the switch is
        // set again; a seven-axis one with the default redundancy.
        (void)build_kinematics(type, model, false, false, lp);  // no POE load: always kOk
    }
    set_poe_calibrated(0);
    update_params();
    return 0;
}

void set_dls_ik_use_incremental_damping(int dof, bool on)
{
    std::lock_guard<std::recursive_mutex> lock(g_writer_mutex);
    switch (dof) {
    case 5: edit_object(&ModelSnapshot::k5, [&](Kelo5Kinematics& k) { k.set_incremental_damping(on); }); break;
    case 6: edit_object(&ModelSnapshot::k6, [&](Kelo6Kinematics& k) { k.set_incremental_damping(on); }); break;
    case 7: edit_object(&ModelSnapshot::k7, [&](Kelo7Kinematics& k) { k.set_incremental_damping(on); }); break;
    default: log_printf("set_dls_ik_use_incremental_damping(): DOF %d undefined!", dof); break;
    }
}

RobotModel& robotics_model()
{
    static RoboticsModel model;
    return model;
}
