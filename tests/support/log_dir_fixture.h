#pragma once
// A test that writes the topic log files: each test works in a scratch
// directory of its own (its "./log/") with the loggers set up.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "debug/log_write_buf.h"
#include "debug/log_write_log.h"

// The lines of a text, without their newlines.
inline std::vector<std::string> text_lines(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string l;
    while (std::getline(ss, l))
        out.push_back(l);
    return out;
}

// Each test runs in its own process (one ctest entry per test), so the
// message counter starts at 0; every test works in a directory of its own.
class LogTest : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kelo_logtest_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(getcwd(old_, sizeof(old_)) != nullptr, true);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        ASSERT_EQ(setup_loggers(), 0);
    }
    void TearDown() override
    {
        ASSERT_EQ(chdir(old_), 0);
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)!system(cmd.c_str());
    }
    static std::string read(const std::string& path)
    {
        std::ifstream f(path);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    static std::vector<std::string> lines(const std::string& text) { return text_lines(text); }
    std::string dir_;
    char old_[4096];
};
