#include "interface/epoll_server.h"
#include "interface/frame_split.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "debug/log_write_buf.h"
#include "debug/log_write_log.h"
#include "interface/rybus_log.h"
#include "runtime/packers.h"
#include "runtime/platform_path.h"
#include "runtime/rt_helpers.h"
#include "runtime/socket_helpers.h"
#include "ry_config/ry_config.h"
#include "ry_state/ry_state.h"

namespace {

constexpr int kEpollWaitMs = 5;
constexpr int64_t kReadyPollUs = 100;
constexpr int64_t kRebuildSleepUs = 10000;
constexpr int64_t kIdleSleepUs = 1000;
constexpr uint64_t kReportFailWindowUs = 90000000;  // 90 s
constexpr int kLineBufBytes = 320;
constexpr int kModbusRespBytes = 260;
constexpr int64_t kOutputSweepUs = 1000;  // clients' waiting output is looked at least this often


// Polling codes are not written to the command log: they arrive many times a second.
bool is_polling_code(int32_t f)
{
    switch (f) {
    case 13: case 14: case 15: case 41: case 42: case 49: case 53:
    case 65: case 131: case 132: case 133: case 139: case 140: case 203:
        return true;
    default:
        return false;
    }
}

// A client is watched for input, or, while its replies wait for room in its
// socket, for that room only: a peer that does not read its replies gets no
// further command executed until they drain, so its output stays bounded by
// the replies of one receive.
bool epoll_watch(int epfd, int fd, bool output)
{
    struct epoll_event ev;
    std::memset(&ev, 0, sizeof(ev));
    ev.events = output ? EPOLLOUT : EPOLLIN;
    ev.data.fd = fd;
    return epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev) == 0;
}

bool epoll_add(int epfd, int fd)
{
    struct epoll_event ev;
    std::memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    return epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void* server_thread_entry(void* arg)
{
    static_cast<EpollServer*>(arg)->server_proc();
    return nullptr;
}

}  // namespace


mode_t uds_socket_mode = 0660;
std::string uds_socket_group;

bool uds_path_of(int32_t port, char* out, size_t cap)
{
    size_t room = cap < sizeof(sockaddr_un::sun_path) ? cap : sizeof(sockaddr_un::sun_path);
    const std::string path = platform_path(uds_path_prefix + std::to_string(port));
    int n = snprintf(out, room, "%s", path.c_str());
    return n > 0 && static_cast<size_t>(n) < room;
}

bool uds_remove_stale(int32_t port)
{
    char path[sizeof(sockaddr_un::sun_path)];
    if (!uds_path_of(port, path, sizeof(path)))
        return false;
    struct stat st;
    if (lstat(path, &st) != 0)
        return true;  // nothing there
    // Only a socket is ours to remove; a file, link or directory at the path
    // is left alone (binding then fails and is reported).
    if (!S_ISSOCK(st.st_mode))
        return false;
    return unlink(path) == 0 || errno == ENOENT;
}

uint64_t report_period_of_port(int32_t port)
{
    switch (port) {
    case 29999: case 30000: return 4000;
    case 30003: return 10000;
    case 30004: return 100000;
    default: return 200000;  // 30001, 30002 and any other port
    }
}

void ListenEntry::init(int32_t p, int32_t max_c, int32_t type)
{
    port = p;
    tcp_type = type;
    max_client = max_c;
    client_num.store(0);
    clients = new TcpClient[static_cast<size_t>(max_c)];
    for (int32_t i = 0; i < max_c; ++i)
        clients[i].reset();
    report_period_us = report_period_of_port(p);
    next_report_us = static_cast<uint64_t>(now_us());
    fail_window_us = kReportFailWindowUs;
}

void ListenEntry::release()
{
    if (clients != nullptr) {
        for (int32_t i = 0; i < max_client; ++i)
            clients[i].reset();
        delete[] clients;
        clients = nullptr;
    }
    if (sockfd >= 0)
        close(sockfd);
    sockfd = -1;
    listening = -1;
}

EpollServer::EpollServer(CommandSink* sink, RybusRing* que, int32_t cap, const char* nm, int prio, bool open_at_once)
    : capacity(cap > 0 ? cap : 1), cmd_que(que), commands(sink), rt_priority(prio)
{
    clients_open_.store(open_at_once);
    events = new struct epoll_event[static_cast<size_t>(capacity)];
    entries = new ListenEntry[static_cast<size_t>(capacity)];
    snprintf(name, sizeof(name), "%s", nm != nullptr ? nm : "epoll_server");
    frame_ = rybus_make(INTF_SOCKET);
    server_running_.store(true);
    server_thread = start_rt_thread({name, rt_priority, kNoCore}, server_thread_entry, this);
    if (server_thread == 0)
        server_running_.store(false);
}

void EpollServer::stop()
{
    stop_.store(true, std::memory_order_release);
    // Asked above, joined here: a thread that only cleared its running flag
    // may still be on its way out of code of this object. Once only: the
    // destructor stops again.
    std::lock_guard<std::mutex> l(join_mutex_);
    if (server_thread != 0) {
        pthread_join(server_thread, nullptr);
        server_thread = 0;
    }
    if (report_thread != 0) {
        pthread_join(report_thread, nullptr);
        report_thread = 0;
    }
}

EpollServer::~EpollServer()
{
    stop();
    for (int32_t i = 0; i < entry_count(); ++i) {
        ListenEntry& e = entries[i];
        bool uds = tcp_type_is_uds(e.tcp_type);
        bool had_socket = e.sockfd >= 0;
        e.release();
        if (uds && had_socket)
            (void)uds_remove_stale(e.port);  // nothing more to do at shutdown if it stays
    }
    if (epoll_fd >= 0)
        close(epoll_fd);
    delete[] entries;
    delete[] events;
    delete[] line_buf;
}

// ---------------------------------------------------------------- listeners

ListenResult EpollServer::new_tcp_server(int32_t port, int* out_fd)
{
    while (epoll_ready.load() == 0 && !stop_requested())
        sleep_us(kReadyPollUs);
    int fd = socket_init(bind_address.c_str(), port, true);
    if (fd < 0) {
        log_printf("Error: socket_init, port=%d\n", port);
        return ListenResult::kSocketFailed;
    }
    // Command connections are long-lived: probe idle peers every minute
    // rather than every second.
    int idle = 60, intvl = 10, cnt = 3;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof(intvl));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof(cnt));
    *out_fd = fd;
    return ListenResult::kOk;
}

ListenResult EpollServer::new_uds_server(int32_t port, int32_t backlog, int* out_fd)
{
    const mode_t mode = uds_socket_mode;
    const std::string group = uds_socket_group;
    char path[sizeof(sockaddr_un::sun_path)];
    if (!uds_path_of(port, path, sizeof(path))) {
        log_printf("Error: uds_socket_init, port=%d\n", port);
        return ListenResult::kSocketFailed;
    }
    (void)uds_remove_stale(port);  // what cannot be removed makes bind fail, which is reported
    while (epoll_ready.load() == 0 && !stop_requested())
        sleep_us(kReadyPollUs);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_printf("Error: uds_socket_init, port=%d\n", port);
        return ListenResult::kSocketFailed;
    }
    struct sockaddr_un sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path, strlen(path) + 1);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) != 0) {
        // The path is not ours (something that is not a socket lies there):
        // leave it alone.
        const int err = errno;
        log_printf("Error: uds_socket_bind\n");
        log_printf("uds socket %s, port %d: bind failed: %s\n", path, port, strerror(err));
        close(fd);
        return ListenResult::kUdsBindFailed;
    }
    // Access is settled before listen(), so no client can connect while the
    // file still has the creator's default mode.
    if (chmod(path, mode) != 0) {
        log_printf("Error: uds_socket_bind\n");
        close(fd);
        unlink(path);
        return ListenResult::kUdsBindFailed;
    }
    if (!group.empty()) {
        struct group gr;
        struct group* found = nullptr;
        char buf[1024];
        // A group that cannot be applied leaves the creator's group: the
        // socket then stays closer, never wider, than configured.
        if (getgrnam_r(group.c_str(), &gr, buf, sizeof(buf), &found) != 0 || found == nullptr)
            log_printf("uds socket group %s unknown, socket keeps its group\n", group.c_str());
        else if (chown(path, static_cast<uid_t>(-1), found->gr_gid) != 0)
            log_printf("uds socket group %s not applied: %s\n", group.c_str(), strerror(errno));
    }
    if (listen(fd, backlog) != 0) {
        log_printf("Error: uds_socket_listen\n");
        close(fd);
        unlink(path);
        return ListenResult::kUdsListenFailed;
    }
    *out_fd = fd;
    return ListenResult::kOk;
}

// Watches a listening socket whose entry the server thread can already find.
// The order matters: an event on a socket that is no entry's is taken for a
// stale client and that socket is dropped from the set, so a listener watched
// before its entry is published could lose the first client that connects
// and stay deaf from then on.
ListenResult EpollServer::watch_listener(ListenEntry* e, int fd)
{
    if (epoll_add(epoll_fd, fd))
        return ListenResult::kOk;
    const bool uds = tcp_type_is_uds(e->tcp_type);
    log_printf("%s EPOLL_CTL_ADD, Error: %s (errno: %d), sockfd=%d\n", uds ? "[NewUdsServer]" : "[NewTcpServer]",
               strerror(errno), errno, fd);
    // Failed: the loop reopens it (listening 0), once the socket is gone.
    e->sockfd = -1;
    close(fd);
    if (uds)
        (void)uds_remove_stale(e->port);  // a socket that stays is removed before the next bind
    e->listening = 0;
    return uds ? ListenResult::kUdsNotWatched : ListenResult::kTcpNotWatched;
}

ListenResult EpollServer::add_entry(int32_t port, int32_t max_client, int32_t tcp_type, bool uds)
{
    if (max_client <= 0)
        return ListenResult::kNoClients;
    bool type_ok = uds ? (tcp_type == TCP_CMD_UDS || tcp_type == TCP_TEXT_UDS || tcp_type == TCP_REPORT_UDS)
                       : (tcp_type == TCP_CMD || tcp_type == TCP_TEXT || tcp_type == TCP_REPORT);
    if (!type_ok)
        return ListenResult::kWrongFamily;
    int32_t n = entry_count();
    if (n >= capacity)
        return ListenResult::kTableFull;
    for (int32_t i = 0; i < n; ++i)
        if (entries[i].tcp_type == tcp_type && entries[i].port == port)
            return ListenResult::kOk;
    const ServerPlugins::ThreadBody report_body =
        tcp_type_is_report(tcp_type) && report_started == 0 ? seam<ServerPlugins>().report_thread() : nullptr;
    if (report_body != nullptr) {
        report_running.store(1);
        // Tools and tests run their servers without real-time scheduling; the report thread follows.
        report_thread =
            start_rt_thread({"tcp_report", rt_priority > 0 ? kReportPriority : 0, kNoCore}, report_body, this);
        if (report_thread != 0)
            report_started = 1;
        else
            report_running.store(0);
    }
    ListenEntry& e = entries[n];
    e.init(port, max_client, tcp_type);
    int fd = -1;
    ListenResult ret = uds ? new_uds_server(port, kListenBacklog, &fd) : new_tcp_server(port, &fd);
    if (ret != ListenResult::kOk) {
        e.sockfd = -1;
        e.listening = 0;
    } else {
        e.sockfd = fd;
        e.listening = 1;
    }
    // Published only now: the server thread looks at entries below entry_num.
    entry_num.store(n + 1, std::memory_order_release);
    if (ret == ListenResult::kOk) {
        ret = watch_listener(&e, fd);
        if (ret == ListenResult::kOk)
            log_printf("%s, inx=%d, tcp_type=%d, port=%d, sockfd=%d, max_client=%d\n",
                       uds ? "init_uds_server" : "init_tcp_server", n, tcp_type, port, fd, max_client);
    }
    return ret;
}

ListenResult EpollServer::init_tcp_server(int32_t port, int32_t max_client, int32_t tcp_type)
{
    return add_entry(port, max_client, tcp_type, false);
}

ListenResult EpollServer::init_uds_server(int32_t port, int32_t max_client, int32_t tcp_type)
{
    return add_entry(port, max_client, tcp_type, true);
}

ListenResult EpollServer::reopen_entry(ListenEntry* e)
{
    bool uds = tcp_type_is_uds(e->tcp_type);
    if (e->sockfd >= 0) {
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, e->sockfd, nullptr);
        close(e->sockfd);
    }
    e->sockfd = -1;
    e->listening = 0;
    int fd = -1;
    const ListenResult opened = uds ? new_uds_server(e->port, kListenBacklog, &fd) : new_tcp_server(e->port, &fd);
    if (opened != ListenResult::kOk)
        return opened;
    e->sockfd = fd;
    e->listening = 1;
    const ListenResult watched = watch_listener(e, fd);
    if (watched != ListenResult::kOk)
        return watched;
    log_printf("%s, tcp_type=%d, port=%d, sockfd=%d, max_client=%d, client_num=%d\n",
               uds ? "re_init_uds_server" : "re_init_tcp_server", e->tcp_type, e->port, fd, e->max_client,
               e->client_num.load());
    return ListenResult::kOk;
}

ListenResult EpollServer::re_init_tcp_server(ListenEntry* e) { return reopen_entry(e); }

ListenResult EpollServer::re_init_uds_server(ListenEntry* e) { return reopen_entry(e); }

// ---------------------------------------------------------------- thread

void EpollServer::server_proc()
{
    log_printf("%s proc start\n", name);
    while (!stop_requested()) {
        if (!setup_epoll()) {
            sleep_us(kRebuildSleepUs);
            continue;
        }
        event_loop();
    }
    server_running_.store(false);
}

bool EpollServer::setup_epoll()
{
    epoll_ready.store(0);
    if (epoll_fd >= 0)
        close(epoll_fd);
    epoll_fd = epoll_create(capacity);
    if (epoll_fd < 0) {
        log_printf("epoll_create, Error: %s (errno: %d)\n", strerror(errno), errno);
        return false;
    }
    int32_t n = entry_count();
    for (int32_t i = 0; i < n; ++i) {
        ListenEntry& e = entries[i];
        if (e.listening == 1 && !epoll_add(epoll_fd, e.sockfd)) {
            log_printf("[Server] EPOLL_CTL_ADD, Error: %s (errno: %d), tcp_type=%d, sockfd=%d\n", strerror(errno),
                       errno, e.tcp_type, e.sockfd.load());
            close(e.sockfd);
            e.sockfd = -1;
            e.listening = 0;
        }
    }
    for (int32_t i = 0; i < n; ++i) {
        ListenEntry& e = entries[i];
        if (tcp_type_is_report(e.tcp_type))
            continue;  // report clients are never in the epoll set
        for (int32_t k = 0; k < e.max_client; ++k) {
            TcpClient& c = e.clients[k];
            c.out_watched = false;  // watched for input only again; the output sweep re-arms it
            if (c.sockfd >= 0 && !epoll_add(epoll_fd, c.sockfd)) {
                log_printf("[Client] EPOLL_CTL_ADD, Error: %s (errno: %d), tcp_type=%d, sockfd=%d\n",
                           strerror(errno), errno, e.tcp_type, c.sockfd.load());
                c.reset();
                e.client_num.fetch_sub(1);
            }
        }
    }
    epoll_ready.store(1);
    return true;
}

void EpollServer::reopen_failed_entries()
{
    int32_t n = entry_count();
    for (int32_t i = 0; i < n; ++i) {
        ListenEntry& e = entries[i];
        if (e.listening != 0)
            continue;
        (void)reopen_entry(&e);  // one that fails again stays at listening 0 for the next pass
    }
}

ListenEntry* EpollServer::find_listener(int fd)
{
    int32_t n = entry_count();
    for (int32_t i = 0; i < n; ++i)
        if (entries[i].sockfd == fd && entries[i].listening == 1)
            return &entries[i];
    return nullptr;
}

// fn(entry, slot) for every client slot of the command and text entries,
// until it returns true; that slot, or null.
template <typename Fn>
TcpClient* EpollServer::find_served(Fn fn)
{
    int32_t n = entry_count();
    for (int32_t i = 0; i < n; ++i) {
        ListenEntry& e = entries[i];
        if (tcp_type_is_report(e.tcp_type))
            continue;
        for (int32_t k = 0; k < e.max_client; ++k)
            if (fn(e, e.clients[k]))
                return &e.clients[k];
    }
    return nullptr;
}

TcpClient* EpollServer::find_client(int fd, ListenEntry** owner)
{
    return find_served([&](ListenEntry& e, TcpClient& c) {
        if (c.sockfd != fd)
            return false;
        if (owner != nullptr)
            *owner = &e;
        return true;
    });
}

void EpollServer::event_loop()
{
    int64_t next_sweep = 0;
    while (!stop_requested()) {
        // Until it is open to clients a server leaves them waiting in the
        // listeners' backlogs: nothing is accepted, so no command runs.
        if (entry_count() == 0 || !taking_clients()) {
            sleep_us(kIdleSleepUs);
            continue;
        }
        reopen_failed_entries();
        const int64_t now = now_us();
        if (now >= next_sweep) {
            sweep_output();
            next_sweep = now + kOutputSweepUs;
        }
        int n = epoll_wait(epoll_fd, events, capacity, kEpollWaitMs);
        if (n < 0) {
            if (errno == EINTR)
                continue;  // a signal is not a broken epoll set
            log_printf("epoll_wait, Error: %s (errno: %d)\n", strerror(errno), errno);
            return;
        }
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            uint32_t ev = events[i].events;
            ListenEntry* le = find_listener(fd);
            const uint32_t wanted = le != nullptr ? EPOLLIN : (EPOLLIN | EPOLLOUT);  // a client: whichever it is watched for
            if ((ev & (EPOLLERR | EPOLLHUP)) != 0 || (ev & wanted) == 0) {
                if (le != nullptr) {
                    log_printf("server epoll error, tcp_type=%d, sockfd=%d, errno=%d, events=%d\n", le->tcp_type, fd,
                               errno, static_cast<int>(ev));
                    (void)reopen_entry(le);  // a failure leaves it at listening 0: the loop retries
                } else {
                    log_printf("client epoll error, sockfd=%d, errno=%d, events=%d\n", fd, errno,
                               static_cast<int>(ev));
                    close_client(fd);
                }
                continue;
            }
            if (le != nullptr) {
                if (!new_client(le))
                    break;
                continue;
            }
            if ((ev & EPOLLOUT) != 0)
                serve_output(fd);
            if ((ev & EPOLLIN) != 0)
                receive(fd);
        }
    }
}

void EpollServer::watch_output(TcpClient* c, bool waiting)
{
    if (c->out_watched == waiting || c->sockfd < 0)
        return;
    if (epoll_watch(epoll_fd, c->sockfd, waiting))
        c->out_watched = waiting;
}

void EpollServer::serve_output(int fd)
{
    TcpClient* c = find_client(fd, nullptr);
    if (c == nullptr)
        return;
    watch_output(c, tcp_client_flush(c) > 0);
}

void EpollServer::sweep_output()
{
    find_served([this](ListenEntry&, TcpClient& c) {
        if (c.sockfd < 0)
            return false;
        // Output another thread queued (feedback, late replies) is watched
        // from here on; output that stopped moving is dropped.
        if (c.out_waiting.load(std::memory_order_acquire))
            watch_output(&c, tcp_client_flush(&c) > 0);
        else if (c.out_watched)
            watch_output(&c, false);
        return false;
    });
}

// ---------------------------------------------------------------- clients

bool EpollServer::new_client(ListenEntry* e)
{
    struct sockaddr_storage sa;
    socklen_t sl = sizeof(sa);
    int fd = accept4(e->sockfd, reinterpret_cast<struct sockaddr*>(&sa), &sl, SOCK_CLOEXEC);
    if (fd < 0) {
        log_printf("Error: accept failed\n");
        return false;
    }
    if (e->client_num.load() >= e->max_client) {
        log_printf("Error: A new tcp client but client num is over, tcp_type=%d, port=%d, client_max=%d, s_sockfd=%d, "
                   "c_sockfd=%d\n",
                   e->tcp_type, e->port, e->max_client, e->sockfd.load(), fd);
        close(fd);
        return true;
    }
    int sndbuf = 0;
    socklen_t ol = sizeof(sndbuf);
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &ol);
    if (tcp_type_is_report(e->tcp_type)) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    } else if (!epoll_add(epoll_fd, fd)) {
        close(fd);
        log_printf("[NewClient] EPOLL_CTL_ADD, Error: %s (errno: %d)\n", strerror(errno), errno);
        return false;
    }
    TcpClient* slot = nullptr;
    for (int32_t k = 0; k < e->max_client; ++k) {
        if (e->clients[k].sockfd == -1) {
            slot = &e->clients[k];
            break;
        }
    }
    if (slot == nullptr) {  // the count and the table disagree: never hold a socket without a slot
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        return true;
    }
    slot->clear_recv();
    std::memset(slot->client_addr, 0, sizeof(slot->client_addr));
    if (sa.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(&sa)->sin_addr, slot->client_addr,
                  sizeof(slot->client_addr));
    // The slot is complete before its socket is stored (the report thread
    // looks at the socket only).
    slot->open(fd, e->tcp_type, static_cast<uint64_t>(sndbuf));
    if (tcp_type_is_report(e->tcp_type))
        report_client_num.fetch_add(1);
    int32_t num = e->client_num.fetch_add(1) + 1;
    log_printf("A new tcp client[%s], tcp_type=%d, port=%d, client_num=%d, s_sockfd=%d, c_sockfd=%d, snd_size=%ld\n",
               slot->client_addr, e->tcp_type, e->port, num, e->sockfd.load(), fd, static_cast<long>(sndbuf));
    return true;
}

void EpollServer::close_client(int32_t fd)
{
    if (epoll_fd >= 0)
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    ListenEntry* owner = nullptr;
    TcpClient* c = find_client(fd, &owner);
    if (c == nullptr) {
        close(fd);
        return;
    }
    owner->client_num.fetch_sub(1);
    c->reset();  // closes the socket under the send lock and retires the generation
}

void EpollServer::receive(int fd)
{
    ListenEntry* owner = nullptr;
    TcpClient* c = find_client(fd, &owner);
    if (c == nullptr) {
        // Not (or no longer) a client of ours: stop watching it.
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        return;
    }
    frame_.sockfd = fd;
    frame_.client = c;
    frame_.client_gen = c->generation;
    if (c->recv_len < 0 || c->recv_len >= kRecvBufUsed)
        c->recv_len = 0;  // cannot happen with a sane splitter; never pass recv a zero size
    long n = recv(fd, c->recv_buf + c->recv_len, static_cast<size_t>(kRecvBufUsed - c->recv_len), 0);
    if (n <= 0) {
        int err = errno;
        if (n < 0 && err == EINTR) {
            stderr_printf("recv_size=%ld, errno==EINTR, continue\n", n);
            return;
        }
        log_printf("tcp recv() errno: %d\n", err);
        if (n < 0 && !tcp_type_is_uds(c->tcp_type) && socket_is_connect(fd) == 1) {
            stderr_printf("recv_size=%ld, socket_is_connect is true, continue\n", n);
            return;
        }
        log_printf("tcp connect exit, recv zero, sockfd=%d, errno=%d\n", fd, err);
        close_client(fd);
        return;
    }
    c->recv_len += static_cast<int32_t>(n);
    frame_.feedback_type = c->feedback_type;
    if (tcp_type_is_text(c->tcp_type))
        handle_text_lines(c);
    else if (c->recv_len > 6)
        split_frames(c);
    // Replies that did not fit the socket wait for room in it.
    if (c->sockfd == fd && c->generation == frame_.client_gen && c->out_waiting.load(std::memory_order_acquire))
        watch_output(c, true);
}

void EpollServer::split_frames(TcpClient* c)
{
    split_client_ = c;
    int32_t left = split_command_frames(c->recv_buf, c->recv_len, &EpollServer::take_frame, this);
    if (left >= 0)
        c->recv_len = left;
}

bool EpollServer::take_frame(void* self, const FrameHead& f)
{
    EpollServer* s = static_cast<EpollServer*>(self);
    TcpClient* c = s->split_client_;
    rybus_t& frame = s->frame_;
    frame.frame.bus_flag = static_cast<uint32_t>(f.tid);
    frame.frame.prot_flag = static_cast<uint32_t>(f.prot);
    frame.frame.len = f.length;
    frame.frame.function = f.fun;
    std::memcpy(frame.frame.data, f.bytes + kFrameHeaderBytes, static_cast<size_t>(f.length - 1));
    // Bytes past this frame's data are cleared: a short request must never
    // read an earlier (possibly another client's) frame as its parameters.
    std::memset(frame.frame.data + (f.length - 1), 0, static_cast<size_t>(kTxbusDataMax - (f.length - 1)));
    if (f.prot != kProtModbusTcp) {
        s->commands->execute(&frame);
    } else {
        frame.frame.function = -1;
        uint8_t resp[kModbusRespBytes];
        int rn = seam<ServerPlugins>().modbus_tcp(f.bytes, f.length + 6, resp, static_cast<int>(sizeof(resp)));
        if (rn > 0)
            tcp_client_send(c, frame.sockfd, frame.client_gen, resp, rn);
    }
    if (!is_polling_code(frame.frame.function))
        write_buf_rybus(s->cmd_que != nullptr ? static_cast<int>(s->cmd_que->size()) : 0, &frame);
    // The command may have closed this connection (its buffer is gone then),
    // or the connection was dropped for not reading its replies: the rest of
    // what it sent is not executed.
    return c->sockfd == frame.sockfd && c->generation == frame.client_gen && c->connected != 0;
}

void EpollServer::send_line_reply(TcpClient* c, int result)
{
    int run = get_runing();
    if (run == 2 && get_report_moving() != 0)
        run = 1;
    uint8_t out[5];
    out[0] = static_cast<uint8_t>(result & 0xFF);
    out[1] = static_cast<uint8_t>((run & 0x0F) | ((get_runing_mode() & 0x0Fu) << 4));
    out[2] = static_cast<uint8_t>(get_err() & 0xFF);
    put_u16_be(static_cast<uint32_t>(commands != nullptr ? commands->cmd_count() : 0), out + 3);
    tcp_client_send(c, frame_.sockfd, frame_.client_gen, out, sizeof(out));
}

void EpollServer::handle_text_lines(TcpClient* c)
{
    if (line_buf == nullptr)
        line_buf = new char[kLineBufBytes];
    int32_t start = 0;
    for (int32_t i = 0; i < c->recv_len; ++i) {
        if (c->recv_buf[i] != '\n')
            continue;
        int32_t n = i - start;
        if (n > 0) {
            std::memset(line_buf, 0, kLineBufBytes);
            std::memcpy(line_buf, c->recv_buf + start, static_cast<size_t>(n));
            // Refused (1) unless a text-line executor takes the line.
            const int result = seam<ServerPlugins>().text_line(line_buf, &frame_);
            send_line_reply(c, result);
            if (c->sockfd != frame_.sockfd || c->generation != frame_.client_gen || c->connected == 0)
                return;  // the line closed this connection, or it was dropped
        }
        start = i + 1;
    }
    if (start >= c->recv_len) {
        c->recv_len = 0;
    } else if (start > 0) {
        std::memmove(c->recv_buf, c->recv_buf + start, static_cast<size_t>(c->recv_len - start));
        c->recv_len -= start;
    } else if (c->recv_len >= kRecvBufUsed) {
        Rlog::write_gcode_rybus("[E] too long, discard");
        c->recv_len = 0;
    }
}
