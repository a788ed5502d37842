#pragma once
// Each model-building test runs in its own directory: the working directory
// holds "ry_config.ini" and the POE files, the platform root below it holds
// the dynamic-configuration file and the installed self-collision library.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "model/robotics.h"
#include "ry_config/ry_config.h"
#include "support/seam_stubs.h"
#include "ry_state/ry_state.h"

// Friction section accepted for every joint of every type.
inline std::string friction_file_text()
{
    std::string text;
    for (int n = 1; n <= 7; ++n)
        text += "KELO_AXIS" + std::to_string(n) +
                ":\n  coulomb_p: 1.1\n  coulomb_n: 1.2\n  damping_p: 0.3\n  damping_n: 0.4\n  static: 2.5\n"
                "  restrained_ratio: 0.8\n";
    return text;
}

inline void write_text(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
}

class ModelTest : public ::testing::Test {
protected:
    std::optional<StateStubBinding> state_stubs_;  // the robot state's seams, stand-ins
    void SetUp() override
    {
        char tmpl[] = "/tmp/kelo_model_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        root_ = dir_ + "/root";
        setenv("KELO_PLATFORM_ROOT", root_.c_str(), 1);
        std::filesystem::create_directories(root_ + "/home/hv/Kelo");
        state_stubs_.emplace();
        // The composition root binds the model's facade before the first build.
        model_binding_.emplace(&robotics_model());
        const double zero[7] = {};
        state_init(zero, 0x7F, 0x7F);
        write_text("ry_config.ini", "");
    }
    void TearDown() override
    {
        model_binding_.reset();
        state_stubs_.reset();
        std::filesystem::current_path(old_cwd_);
        std::filesystem::remove_all(dir_);
    }

    // Installs our self-collision library where the model loads it from.
    std::string install_collision_library(mode_t mode = 0755)
    {
        const std::string lib_dir = root_ + "/usr/local/lib64";
        std::filesystem::create_directories(lib_dir);
        const std::string path = lib_dir + "/libkelo_collision.so";
        // Never rewrite a library this process may have mapped already.
        if (std::filesystem::exists(path)) {
            chmod(path.c_str(), mode);
            return path;
        }
        std::filesystem::copy_file(KELO_BINARY_DIR "/standins/collision/libkelo_collision.so", path,
                                   std::filesystem::copy_options::overwrite_existing);
        chmod(path.c_str(), mode);
        return path;
    }
    // Takes the identity of the dynamic-configuration file named (serial
    // number, robot type, hardware number, HD type) and resets the settings.
    void identity(const std::string& dynconfig_name)
    {
        std::filesystem::remove_all(root_ + "/home/hv/Kelo");
        std::filesystem::create_directories(root_ + "/home/hv/Kelo");
        write_text(root_ + "/home/hv/Kelo/" + dynconfig_name, friction_file_text());
        Rconfig::init(0);
    }
    // Identity, library and a full model build.
    void build(const std::string& dynconfig_name)
    {
        install_collision_library();
        identity(dynconfig_name);
        Robotics::init(false);
    }

    std::string dir_;
    std::string root_;
    std::filesystem::path old_cwd_;
    std::optional<SeamBinding<RobotModel>> model_binding_;
};

// Identities used by the tests (serial number, hardware number, HD type).
constexpr const char* kType6 = "dynconfig_KI840521010A01.yaml";      // type 6, 8405, HD 3
constexpr const char* kType6Hd4 = "dynconfig_KI820521010F01.yaml";   // type 6, 8205, HD 4
constexpr const char* kType7 = "dynconfig_KS840521010A01_L.yaml";    // type 7, 8405, HD 2
constexpr const char* kType5 = "dynconfig_KF820505000B00.yaml";      // type 5, 8205, HD 11
constexpr const char* kType8 = "dynconfig_TK835021010Z01.yaml";      // type 8, 8350
constexpr const char* kType9 = "dynconfig_TK840521010A01.yaml";      // type 9, 8405
constexpr const char* kType11 = "dynconfig_KF848021010A01.yaml";     // type 11, 8480
constexpr const char* kType12 = "dynconfig_SB860521010E01.yaml";     // type 12, 8605, HD 3
