#pragma once
// Each test works in its own directory: the working directory holds
// "ry_config.ini" and "controller_info.txt", the platform root below it holds
// "/home/hv/Kelo/". Seams of later components start empty.
#include <gtest/gtest.h>

#include <optional>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ry_config/ry_config.h"
#include "support/seam_stubs.h"
#include "ry_state/ry_state.h"


class ConfigTest : public ::testing::Test {
protected:
    std::optional<StateStubBinding> state_stubs_;  // the robot state's seams, stand-ins
    void SetUp() override {
        char tmpl[] = "/tmp/ry_config_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        setenv("KELO_PLATFORM_ROOT", (dir_ + "/root").c_str(), 1);
        kelo_dir_ = dir_ + "/root/home/hv/Kelo/";
        std::filesystem::create_directories(kelo_dir_);
        state_stubs_.emplace();
        const double zero[7] = {};
        state_init(zero, 0x3F, 0x3F);
    }
    void TearDown() override {
        state_stubs_.reset();
        std::filesystem::current_path(old_cwd_);
        std::filesystem::remove_all(dir_);
    }

    static void write_file(const std::string& path, const std::string& text) {
        std::ofstream f(path, std::ios::binary);
        f << text;
    }
    static std::string read_file(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // Start-up with the given configuration file content.
    static void init_with(const std::string& ini) {
        write_file("ry_config.ini", ini);
        Rconfig::init(0);
    }

    std::string dir_;
    std::string kelo_dir_;
    std::filesystem::path old_cwd_;
};
