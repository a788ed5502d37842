#include "rprocess.h"

#include <pthread.h>

#include <atomic>
#include <exception>

#include "debug/log_write_buf.h"
#include "interface/tcp_client.h"
#include "runtime/scoped_lock.h"
#include "runtime/shm_channel.h"
#include "runtime/shm_cmd_executor.h"
#include "runtime/socket_helpers.h"

namespace {
pthread_mutex_t g_open_mutex = PTHREAD_MUTEX_INITIALIZER;  // serialises the opening of the channel
std::atomic<ShmChannel*> g_channel{nullptr};  // the controller's channel, index 0, once opened
std::atomic<bool> g_open_tried{false};        // opened or refused: never tried again
pthread_mutex_t g_offline_mutex = PTHREAD_MUTEX_INITIALIZER;  // serialises offline starts
volatile int g_offline_slot = -1;             // slot of the last offline start, -1 none yet

// The channel, opened once (by Rprocess::init at start, else on first use) and
// kept; null for good, logged once, when there was no segment this process may
// trust: the segment is made only at start, so a later try would find no other.
ShmChannel* channel()
{
    if (g_open_tried.load(std::memory_order_acquire))
        return g_channel.load(std::memory_order_acquire);
    ScopedLock l(g_open_mutex);
    if (!g_open_tried.load(std::memory_order_relaxed)) {
        try {
            g_channel.store(new ShmChannel(kShmSegmentName, false, 0), std::memory_order_release);
        } catch (const std::exception& e) {
            log_printf("[Rprocess] no command channel: %s\n", e.what());
        }
        g_open_tried.store(true, std::memory_order_release);
    }
    return g_channel.load(std::memory_order_acquire);
}

int client_socket(const TcpClient* client)
{
    return client != nullptr ? client->sockfd.load() : -1;
}

// A command server's client slot as the channel's waits watch it.
class ClientPeer final : public ShmWaitPeer {
public:
    explicit ClientPeer(const TcpClient* client) : client_(client) {}
    // Socket above 0, connected flag set, and for TCP kinds the kernel
    // reports the connection established.
    bool connected() const override
    {
        if (client_->sockfd <= 0 || !client_->connected)
            return false;
        // Unix-socket kinds (1 command, 11 report) have no TCP state to ask.
        if (client_->tcp_type == 1 || client_->tcp_type == 11)
            return true;
        return socket_is_connect(client_->sockfd) != 0;
    }
    int sockfd() const override { return client_->sockfd; }

private:
    const TcpClient* client_;
};

void log_wait_result(int slot, const char* what, ShmWaitResult ret, const TcpClient* client)
{
    if (ret == ShmWaitResult::kTimedOut)
        log_printf("[Rprocess] inx=%d, %s timeout\n", slot, what);
    else if (ret == ShmWaitResult::kClientLost && client != nullptr)
        log_printf("[Rprocess] inx=%d, %s, socket is not connect, sockfd=%d\n", slot, what,
                   client_socket(client));
}
}  // namespace

int Rprocess::execute(const std::vector<std::string>& argv, const TcpClient* client, double run_timeout_s,
                      double finish_timeout_s)
{
    if (argv.empty())
        return -1;
    const std::string cmd = shm_argv_command(argv);
    if (cmd.empty()) {
        log_printf("Rprocess::execute, %s refused: not a program path with plain words\n", argv[0].c_str());
        return -1;
    }
    if (cmd.size() > static_cast<size_t>(kShmCmdMaxLen)) {
        log_printf("Rprocess::execute, command of %zu bytes refused, a slot holds %d\n", cmd.size(),
                   kShmCmdMaxLen);
        return -1;
    }
    ShmChannel* ch = channel();
    int slot = ch != nullptr ? ch->write(cmd.data(), cmd.size()) : -1;
    ShmWaitResult ret1 = ShmWaitResult::kDone, ret2 = ShmWaitResult::kDone;
    const ClientPeer peer_of_client(client);
    const ShmWaitPeer* peer = client != nullptr ? &peer_of_client : nullptr;
    if (slot >= 0) {
        if (run_timeout_s >= 0) {
            ret1 = ch->wait_for_run(slot, peer, run_timeout_s);
            log_wait_result(slot, "wait_for_run", ret1, client);
        }
        if (finish_timeout_s >= 0) {
            ret2 = ch->wait_for_finish(slot, peer, finish_timeout_s);
            log_wait_result(slot, "wait_for_finish", ret2, client);
        }
    }
    if (slot < 0 || ret1 != ShmWaitResult::kDone || ret2 != ShmWaitResult::kDone)
        log_printf("Rprocess::execute, inx=%d, ret1=%d, ret2=%d\n", slot, static_cast<int>(ret1),
                   static_cast<int>(ret2));
    return slot;
}

void Rprocess::stop(int slot, bool wait)
{
    ShmChannel* ch = channel();
    if (ch == nullptr)
        return;
    ch->set_stop(1, slot);
    if (!wait)
        return;
    const ShmWaitResult ret = ch->wait_for_finish(slot, nullptr, kStopWaitLimitS);
    if (ret != ShmWaitResult::kDone)
        log_printf("Rprocess::stop, inx=%d, ret=%d\n", slot, static_cast<int>(ret));
}

// Without a channel nothing runs: every slot reads finished and stopping, the
// identification header "no result".
int Rprocess::get_finished(int slot)
{
    ShmChannel* ch = channel();
    return ch != nullptr ? ch->get_finished(slot) : 1;
}
int Rprocess::get_stop(int slot)
{
    ShmChannel* ch = channel();
    return ch != nullptr ? ch->get_stop(slot) : 1;
}
void Rprocess::init_iden_status()
{
    if (ShmChannel* ch = channel())
        ch->init_iden_status();
}
int Rprocess::get_iden_code()
{
    ShmChannel* ch = channel();
    return ch != nullptr ? ch->get_iden_code() : -1;
}
int Rprocess::get_iden_progress()
{
    ShmChannel* ch = channel();
    return ch != nullptr ? ch->get_iden_progress() : 0;
}

void Rprocess::init()
{
    // Opened here, before any thread that reads the identification status
    // exists, so no real-time thread ever opens it.
    (void)channel();
    // The offline-task lock is statically initialised, so an offline start can
    // never meet an uninitialised lock; start-up only forgets any earlier task.
    ScopedLock l(g_offline_mutex);
    g_offline_slot = -1;
}

int offline_task_is_finished()
{
    int slot = g_offline_slot;
    return slot < 0 || Rprocess::get_finished(slot) == 1 ? 1 : 0;
}

int offline_task_is_stopping()
{
    int slot = g_offline_slot;
    return slot < 0 || Rprocess::get_stop(slot) != 0 ? 1 : 0;
}

void offline_task_stop()
{
    int slot = g_offline_slot;
    if (slot >= 0)
        Rprocess::stop(slot, false);
}

int offline_task_execute(const std::vector<std::string>& argv)
{
    ScopedLock l(g_offline_mutex);
    if (offline_task_is_finished() != 1)
        return -2;
    int slot = Rprocess::execute(argv, nullptr, -1, -1);
    g_offline_slot = slot;
    return slot;
}
