// The YAML loaders of the robot model. The first byte picks the file the rest
// of the input becomes: the DH file "./robot_dh.yaml", the POE calibration
// "./poe_calibration_<serial>.yaml", or the dynamics configuration file (its
// friction section, read for five, six or seven joints).
#include <cmath>
#include <cstring>

#include "fuzz_scratch.h"
#include "model/dh_tables.h"
#include "model/dyn_param_files.h"
#include "model/kelo6_kinematics.h"
#include "model/robotics.h"
#include "ry_config/ry_config.h"

namespace {

constexpr const char* kDynconfigName = "dynconfig_KI840521010A01.yaml";  // type 6 arm
constexpr const char* kPoePath = "./poe_calibration_KI840521010A01.yaml";

void set_up()
{
    const std::string& dir = fuzz_scratch_dir("model_yaml");
    std::string friction;
    for (int n = 1; n <= 7; ++n)
        friction += "KELO_AXIS" + std::to_string(n) +
                    ":\n  coulomb_p: 1.1\n  coulomb_n: 1.2\n  damping_p: 0.3\n  damping_n: 0.4\n  static: 2.5\n"
                    "  restrained_ratio: 0.8\n";
    fuzz_write_text(dir + "/root/home/hv/Kelo/" + kDynconfigName, friction);
    fuzz_write_text("ry_config.ini", "");
    Rconfig::init(0);  // identity from the dynamics file's name: serial number and type 6
}

// The values a loader accepted must be usable: finite.
void check_finite(const double* v, int n, const char* what)
{
    for (int i = 0; i < n; ++i) {
        if (!std::isfinite(v[i])) {
            std::fprintf(stderr, "%s: accepted value %d is not finite\n", what, i);
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = (set_up(), true);
    (void)ready;
    if (size < 1)
        return 0;
    const uint8_t pick = data[0];
    ++data;
    --size;
    switch (pick % 3) {
    case 0: {
        fuzz_write_file(kDhFilePath, data, size);
        reset_dh_state();
        DhTable model;
        (void)builtin_dh_table(6, &model, nullptr);  // a type with a table
        if (read_dh_file(&model, kDhFilePath) == 1) {
            double values[28];
            get_dh_params(values);
            if (!dh_values_valid(values)) {
                std::fprintf(stderr, "DH file: accepted table out of bounds\n");
                std::abort();
            }
        }
        std::remove((std::string(kDhFilePath) + ".bad").c_str());
        break;
    }
    case 1: {
        fuzz_write_file(kPoePath, data, size);
        DhTable dh;
        (void)builtin_dh_table(6, &dh, nullptr);  // a type with a table
        const double upper[6] = {6.28, 2.09, 3.92, 6.28, 2.09, 6.28};
        const double lower[6] = {-6.28, -2.09, -0.19, -6.28, -1.69, -6.28};
        Kelo6Kinematics k(dh, upper, lower);
        if (Robotics::load_poe_calibration(&k) == PoeResult::kOk) {
            check_finite(k.poe_params().home, 16, "POE home frame");
            check_finite(&k.poe_params().twist[0][0], kMaxJoints * 6, "POE twists");
        }
        break;
    }
    default: {
        fuzz_write_file("dynconfig.yaml", data, size);
        // Held parameters a refused file must leave as they are.
        FrictionParams f{};
        for (int i = 0; i < 7; ++i) {
            f.coulomb_p[i] = f.coulomb_n[i] = 1.5;
            f.damping_p[i] = f.damping_n[i] = 0.25;
            f.static_[i] = 2.5;
            f.restrained_ratio[i] = 1.0;
        }
        const FrictionParams held = f;
        const int joints = 5 + (pick / 3) % 3;
        if (parse_dyn_param(&f, "dynconfig.yaml", joints) == DynParamResult::kOk) {
            for (const double* v : {f.coulomb_p, f.coulomb_n, f.damping_p, f.damping_n, f.static_,
                                    f.restrained_ratio})
                check_finite(v, joints, "friction");
        } else if (std::memcmp(&f, &held, sizeof f) != 0) {
            std::fprintf(stderr, "friction: a refused file changed the held parameters\n");
            std::abort();
        }
        break;
    }
    }
    return 0;
}
