#pragma once
// The trajectory recorder on a queue of its own, in a fresh scratch working
// directory with an empty "traj/" folder; the directory before is restored
// and the recorder's threads joined at the end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "online/traj_record.h"
#include "runtime/ring_que.h"

struct TrajScratch {
    // Call from SetUp (it asserts).
    void enter()
    {
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        home = cwd;
        char tmpl[] = "./traj_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        ASSERT_EQ(chdir(tmpl), 0);
        ASSERT_EQ(mkdir("traj", 0775), 0);
        ASSERT_EQ(Traj_record::init(&que), TrajResult::kOk);
    }
    // Call from TearDown.
    void leave()
    {
        Traj_record::shutdown();
        ASSERT_EQ(chdir(home.c_str()), 0);
    }

    TrajRing que{78750};  // the size of the controller's trajectory queue
    std::string home;                          // working directory before
};
