#pragma once
// Runs test checks inside a namespace of another process (the controller
// started in private namespaces): a forked copy of the test joins the
// namespace and runs the checks; their expectations print as usual, and any
// failure there fails the calling test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "support/tied_child.h"

namespace test_support {

// Failed parts of the running test so far.
inline int failed_parts()
{
    const ::testing::TestResult* r = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int n = 0;
    for (int i = 0; i < r->total_part_count(); ++i)
        n += r->GetTestPartResult(i).failed() ? 1 : 0;
    return n;
}

// ns: "mnt" or "net" (nstype CLONE_NEWNS or CLONE_NEWNET). The copy never runs
// `body` outside the namespace: when joining fails it ends with status 2.
inline void in_namespace_of(pid_t target, const char* ns, int nstype, const std::function<void()>& body)
{
    fflush(stdout);
    const pid_t parent = getpid();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        tie_to_parent(parent);
        int fd = open(("/proc/" + std::to_string(target) + "/ns/" + ns).c_str(), O_RDONLY);
        if (fd < 0 || setns(fd, nstype) != 0) {
            printf("setns into the %s namespace of %d failed\n", ns, static_cast<int>(target));
            fflush(stdout);
            _exit(2);
        }
        close(fd);
        const int before = failed_parts();
        body();
        fflush(stdout);
        _exit(failed_parts() > before ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "checks in the " << ns << " namespace failed";
}

}  // namespace test_support
