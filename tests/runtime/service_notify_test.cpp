// The service-manager notification: one datagram with the state text to the
// socket $NOTIFY_SOCKET names (a path, or an abstract name after '@'), and
// nothing at all without the variable.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/service_notify.h"

namespace {

// A datagram socket bound to `name` ('@' first: abstract) that stands for the manager.
struct Manager {
    int fd = -1;
    explicit Manager(const std::string& name)
    {
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // Copies the bytes without a terminator; the name must not be empty and has to fit in
        // sun_path.
        std::memcpy(sa.sun_path, name.data(), name.size());
        // An abstract address starts with a zero byte, which replaces the '@'. For a path, a file
        // left at that name would make bind() fail.
        if (name[0] == '@')
            sa.sun_path[0] = '\0';
        else
            unlink(name.c_str());
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Counts exactly the name's bytes: in an abstract address trailing zeros belong to the
        // name, so sizeof(sa) would bind a different one.
        const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), len), 0) << strerror(errno);
        // Bounds receive() at two seconds, so a datagram that never comes fails the comparison
        // instead of hanging the test.
        const timeval tv = {2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~Manager() { close(fd); }
    std::string receive() const
    {
        char buf[256];
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
};

// Sets the variable for one scope; the end removes it and does not restore an earlier value.
struct NotifyEnv {
    explicit NotifyEnv(const std::string& v) { setenv("NOTIFY_SOCKET", v.c_str(), 1); }
    ~NotifyEnv() { unsetenv("NOTIFY_SOCKET"); }
};

TEST(ServiceNotify, SendsTheStateAsOneDatagram)
{
    const std::string path = "/tmp/kelo_notify_test_" + std::to_string(getpid());
    const std::string abstract = "@kelo_notify_test_" + std::to_string(getpid());
    for (const std::string& name : {path, abstract}) {
        Manager m(name);
        NotifyEnv env(name);
        EXPECT_EQ(service_notify("READY=1"), NotifyResult::kSent) << name;
        EXPECT_EQ(m.receive(), "READY=1") << name;
        EXPECT_EQ(service_notify("STOPPING=1"), NotifyResult::kSent) << name;
        EXPECT_EQ(m.receive(), "STOPPING=1") << name;
    }
    // Closing a bound socket leaves its file behind; the abstract name goes with the socket.
    unlink(path.c_str());
}

TEST(ServiceNotify, WithoutTheVariableNothingIsSent)
{
    // The test process may have inherited the variable.
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(service_notify("READY=1"), NotifyResult::kNoManager);
    NotifyEnv empty("");
    EXPECT_EQ(service_notify("READY=1"), NotifyResult::kNoManager);
}

TEST(ServiceNotify, AnUnusableNameFails)
{
    // The first name is neither absolute nor abstract; the second is well formed, but no socket is
    // bound there.
    for (const char* name : {"relative/path", "/tmp/kelo_notify_test_nobody_listens"}) {
        NotifyEnv env(name);
        EXPECT_EQ(service_notify("READY=1"), NotifyResult::kUnreachable) << name;
    }
}

}  // namespace
