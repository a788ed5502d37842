// The scoped lock releases on every way out, and an early release is not
// released twice (a priority-inheriting mutex, as the shared locks become).
#include <gtest/gtest.h>

#include <cerrno>

#include "runtime/scoped_lock.h"

namespace {

bool held(pthread_mutex_t* m)
{
    if (pthread_mutex_trylock(m) == EBUSY)
        return true;
    pthread_mutex_unlock(m);
    return false;
}

int early_return(pthread_mutex_t* m, bool leave)
{
    ScopedLock l(m);
    if (leave)
        return held(m) ? 1 : 0;
    return 2;
}

TEST(ScopedLock, ReleasesOnEveryPathAndAfterAnEarlyUnlockOnlyOnce)
{
    pthread_mutex_t m;
    ASSERT_EQ(init_pi_mutex(&m), 0);
    EXPECT_EQ(early_return(&m, true), 1);
    EXPECT_FALSE(held(&m));
    EXPECT_EQ(early_return(&m, false), 2);
    EXPECT_FALSE(held(&m));
    {
        ScopedLock l(m);
        l.unlock();
        EXPECT_FALSE(held(&m));
        l.lock();
        EXPECT_TRUE(held(&m));
        l.unlock();
    }
    EXPECT_FALSE(held(&m));
    pthread_mutex_destroy(&m);
}

}  // namespace
