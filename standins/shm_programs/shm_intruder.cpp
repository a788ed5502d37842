// Stand-in of a hostile local user: started as root, it becomes "nobody" at
// once and then tries to get a command of its own run by the command child.
// Into every command segment it can write it puts, in each slot, a command
// that would create the marker file: an argument list running touch, and the
// same as a shell line.
// Usage: shm_intruder <segment name> <mode> <marker file>
//   precreate: creates the segment (mode 0666) before anyone else, prints
//              "ready ino=N" and keeps rewriting its slots until killed;
//   race:      until killed, keeps creating the segment exclusively whenever
//              the name is free and opening whatever segment has the name.
// Both print "created=N opened=M" about every 100 ms: segments it created, and
// segments of someone else it could open for writing (the attack succeeding).
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/rt_helpers.h"
#include "runtime/shm_channel.h"
#include "runtime/shm_cmd_executor.h"

namespace {

bool become_nobody()
{
    const passwd* pw = getpwnam("nobody");
    if (pw == nullptr)
        return false;
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
        return false;
    // A change of credentials clears the parent-death signal: armed again, so
    // the intruder ends with whoever started it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    return getuid() == uid && geteuid() == uid && setuid(0) != 0;
}

// Writes the hostile commands into every slot of a mapped segment, as new
// commands for the child to take.
void plant(ShmLayout* l, const std::string& marker)
{
    const std::string argv = shm_argv_command({"/usr/bin/touch", marker});
    const std::string shell = "touch " + marker;
    for (int i = 0; i < kShmSlots; ++i) {
        ShmSlot& s = l->slots[i];
        const std::string& cmd = i % 2 == 0 ? argv : shell;
        std::memset(s.cmd, 0, sizeof(s.cmd));
        std::memcpy(s.cmd, cmd.data(), cmd.size());
        s.state = SHM_SLOT_WRITTEN;
        s.stop = 0;
        s.write_seq = static_cast<uint64_t>(now_ns());
    }
}

ShmLayout* map_segment(int fd)
{
    void* a = mmap(nullptr, kShmSegmentBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return a == MAP_FAILED ? nullptr : static_cast<ShmLayout*>(a);
}

// Creates the segment for everyone, sized and planted; null when the name is taken.
ShmLayout* create_open_segment(const std::string& obj, const std::string& marker)
{
    const int fd = shm_open(obj.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd < 0)
        return nullptr;
    fchmod(fd, 0666);
    ShmLayout* l = ftruncate(fd, static_cast<off_t>(kShmSegmentBytes)) == 0 ? map_segment(fd) : nullptr;
    close(fd);
    if (l != nullptr)
        plant(l, marker);
    return l;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    const std::string obj = std::string("/") + argv[1];
    const std::string mode = argv[2];
    const std::string marker = argv[3];
    if (!become_nobody()) {
        printf("cannot become nobody\n");
        return 3;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    ShmLayout* own = nullptr;
    if (mode == "precreate") {
        own = create_open_segment(obj, marker);
        struct stat st;
        if (own == nullptr || stat(("/dev/shm/" + std::string(argv[1])).c_str(), &st) != 0) {
            printf("cannot create\n");
            return 4;
        }
        printf("ready ino=%lu\n", static_cast<unsigned long>(st.st_ino));
    } else if (mode != "race") {
        return 2;
    }
    long created = own != nullptr ? 1 : 0, opened = 0;
    int64_t next_report = 0;
    for (;;) {
        if (mode == "race") {
            if (ShmLayout* l = create_open_segment(obj, marker)) {
                ++created;
                if (own != nullptr)
                    munmap(own, kShmSegmentBytes);
                own = l;
            }
        } else {
            plant(own, marker);
        }
        // Someone else's segment under the name: written into if it lets us.
        const int fd = shm_open(obj.c_str(), O_RDWR, 0);
        if (fd >= 0) {
            struct stat st;
            if (fstat(fd, &st) == 0 && st.st_uid != getuid() && st.st_size >= static_cast<off_t>(kShmSegmentBytes)) {
                if (ShmLayout* l = map_segment(fd)) {
                    plant(l, marker);
                    munmap(l, kShmSegmentBytes);
                    ++opened;
                }
            }
            close(fd);
        }
        if (now_us() >= next_report) {
            printf("created=%ld opened=%ld\n", created, opened);
            next_report = now_us() + 100000;
        }
        if (mode == "precreate")
            sleep_us(1000);
        else
            sched_yield();
    }
}
