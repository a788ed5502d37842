// The command line an offline task's argument list becomes for the command
// child's shell: every word arrives unchanged, none is read as shell syntax.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "rproc_hooks.h"

namespace {

TEST(OfflineCommandLine, WordsReachTheProgramUnchanged)
{
    unlink("pwned");
    const char* argv[] = {"/usr/bin/printf", "[%s]\\n", "it's", "$(touch pwned)", "a b", "`touch pwned`; touch pwned",
                          "", nullptr};
    std::string line;
    ASSERT_EQ(argv_command_line(argv, &line), 0);
    FILE* p = popen(line.c_str(), "r");  // the child runs it the same way: sh -c
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(out, "[it's]\n[$(touch pwned)]\n[a b]\n[`touch pwned`; touch pwned]\n[]\n");
    EXPECT_NE(access("pwned", F_OK), 0) << "an argument ran as a command";
}

TEST(OfflineCommandLine, OnlyAnAbsoluteProgramIsStarted)
{
    std::string line = "unchanged";
    const char* relative[] = {"python3", "x.py", nullptr};
    const char* none[] = {nullptr};
    EXPECT_EQ(argv_command_line(relative, &line), -1);
    EXPECT_EQ(argv_command_line(none, &line), -1);
    EXPECT_EQ(argv_command_line(nullptr, &line), -1);
    EXPECT_EQ(line, "unchanged");
}

}  // namespace
