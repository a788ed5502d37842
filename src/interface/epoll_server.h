#pragma once
// Epoll socket servers: one thread serves a set of listening TCP and
// Unix-domain sockets with one epoll set. Binary command frames are cut from
// each client's byte stream and executed at once by the command processor the
// server is made with (its CommandSink); Modbus TCP requests (protocol 0) go to the register store; text
// lines go to the G-code executor; report clients are only accepted here and
// served by the server's report thread.
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "interface/command_sink.h"
#include "interface/frame_split.h"
#include "interface/tcp_client.h"
#include "records/rybus_t.h"
#include "seam/seam.h"

class EpollServer;

struct ListenEntry {
    std::atomic<int32_t> sockfd{-1};  // listening socket, -1 when none (the report thread reads it)
    int32_t tcp_type = 0;           // kind of the entry and of its clients (TcpType)
    int32_t port = 0;               // TCP port, or the number in the Unix socket path
    std::atomic<int32_t> listening{-1};  // -1 never opened, 0 failed or lost (reopened by the loop), 1 listening
    std::atomic<int32_t> client_num{0};  // clients connected
    int32_t max_client = 0;         // size of the client table
    TcpClient* clients = nullptr;   // max_client slots, owned
    uint64_t report_period_us = 0;  // report period, us
    uint64_t next_report_us = 0;    // monotonic time the next report is due, us
    std::atomic<uint64_t> fail_window_us{0};  // send-failure and no-progress window of report clients, us (90 s)

    // Makes the entry: max_client freed slots, counters cleared, report timing set.
    void init(int32_t port, int32_t max_client, int32_t tcp_type);
    void release();  // frees the client table (sockets closed)
};

// Report period of a report port, us.
uint64_t report_period_of_port(int32_t port);

// Pieces other parts of the command side plug in (the Modbus TCP and text-line
// protocols, the report streams): a seam bound by the composition root. Its own
// behaviour is that of the missing pieces: a Modbus TCP request gets no
// response, a text line is answered with result byte 1 (as a line the parser
// refuses), and report clients are accepted but get no reports.
// SCHED_FIFO priority of the report thread of a real-time server.
constexpr int kReportPriority = 10;

struct ServerPlugins {
    using ThreadBody = void* (*)(void* server);
    virtual ~ServerPlugins() = default;
    // Modbus TCP transaction: the whole request (header included, n bytes);
    // writes the response into resp (cap bytes) and returns its length, 0 or
    // less for no response.
    virtual int modbus_tcp(const uint8_t* /*req*/, int /*n*/, uint8_t* /*resp*/, int /*cap*/) { return 0; }
    // Executes one text line (NUL-terminated, newline removed) with the
    // connection's route; returns the line's result byte. An executor that
    // runs commands holds the command processor it runs them with.
    virtual int text_line(char* /*line*/, rybus_t* /*frame*/) { return 1; }
    // Report thread body, started once per server with the server as
    // argument, or null for none. It must return once
    // EpollServer::stop_requested() holds and clear EpollServer::report_running
    // as it ends.
    virtual ThreadBody report_thread() { return nullptr; }
};

// Results of opening a listening entry (the callers' logs and tests see the
// numbers). The opening steps are counted per socket family, so -5 names a
// different step for TCP and for Unix sockets.
enum class ListenResult : int {
    kOk = 0,                // listening, or the entry was already present
    kNoClients = -1,        // max_client <= 0
    kWrongFamily = -2,      // the kind is not one of this socket family
    kTableFull = -3,        // every listening entry is in use
    kSocketFailed = -4,     // no socket: TCP socket, bind or listen failed; the Unix path does not fit or socket() failed
    kTcpNotWatched = -5,    // TCP: the listener could not join the epoll set
    kUdsBindFailed = -5,    // Unix: bind, or setting the socket file's mode, failed
    kUdsListenFailed = -6,  // Unix: listen() failed
    kUdsNotWatched = -7,    // Unix: the listener could not join the epoll set
};

class EpollServer {
public:
    // rt_priority: SCHED_FIFO priority of the server thread (0 keeps the
    // creator's scheduling, for tools and tests).
    // commands: the command processor that executes the binary frames (may be
    // null for a server with no command ports; must outlive the server).
    // open_at_once false: the listening entries open as they are added, but
    // no client is taken (no accept, so no command) until open_to_clients():
    // the controller's servers wait for its start-up to be complete.
    EpollServer(CommandSink* commands, RybusRing* cmd_que, int32_t capacity, const char* name, int rt_priority = 20,
                bool open_at_once = true);
    // Stops the server and report threads, then closes and frees everything.
    ~EpollServer();
    // Ends the server and report threads (waits for them) and leaves the
    // sockets as they are; idempotent. After it no command reaches the
    // command processor through this server.
    void stop();
    EpollServer(const EpollServer&) = delete;
    EpollServer& operator=(const EpollServer&) = delete;

    // Add a listening entry. kOk listening (or already present); below
    // kTableFull the opening step that failed (the entry is kept and reopened
    // by the loop).
    [[nodiscard]] ListenResult init_tcp_server(int32_t port, int32_t max_client, int32_t tcp_type);
    [[nodiscard]] ListenResult init_uds_server(int32_t port, int32_t max_client, int32_t tcp_type);
    [[nodiscard]] ListenResult re_init_tcp_server(ListenEntry* entry);
    [[nodiscard]] ListenResult re_init_uds_server(ListenEntry* entry);

    // Removes a command or text client from the epoll set and frees its slot.
    void close_client(int32_t sockfd);

    // Clients are taken from now on (a server made with open_at_once false).
    void open_to_clients() { clients_open_.store(true, std::memory_order_release); }
    bool taking_clients() const { return clients_open_.load(std::memory_order_acquire); }

    int32_t entry_count() const { return entry_num.load(std::memory_order_acquire); }
    ListenEntry* entry(int32_t i) { return &entries[i]; }
    bool stop_requested() const { return stop_.load(std::memory_order_acquire); }

    int32_t capacity;                      // listening entries and epoll events per wait
    int epoll_fd = -1;                     // the epoll set
    std::atomic<uint8_t> epoll_ready{0};   // the epoll set exists; opening a listener waits for it
    std::atomic<int32_t> entry_num{0};     // entries in use (published after the entry is filled)
    struct epoll_event* events = nullptr;  // capacity events
    ListenEntry* entries = nullptr;        // capacity entries
    RybusRing* cmd_que;                    // rybus_que_; only its size is read
    CommandSink* commands;                 // the command processor
    pthread_t server_thread = 0;             // joinable; 0 once joined
    pthread_t report_thread = 0;             // joinable; 0 once joined or never started
    uint8_t report_started = 0;            // the report thread was started
    std::atomic<int32_t> report_client_num{0};  // report clients over all report entries
    char* line_buf = nullptr;              // 320 bytes at the first text line
    char name[80] = {};                    // server and thread name
    int rt_priority;                       // SCHED_FIFO priority of the server thread
    std::atomic<uint8_t> report_running{0};  // 1 from the report thread's start to its end

    // Internal, public for the thread entry.
    void server_proc();

private:
    [[nodiscard]] bool setup_epoll();  // false when no epoll set could be made
    void event_loop();
    void reopen_failed_entries();
    [[nodiscard]] ListenResult reopen_entry(ListenEntry* entry);  // the entry's kind picks TCP or Unix
    // Takes one connection of a listener; false when accepting it (or
    // watching it) failed and the rest of this wait's events are skipped.
    [[nodiscard]] bool new_client(ListenEntry* entry);
    // A listening socket into *fd (>= 0), or the step that failed.
    [[nodiscard]] ListenResult new_tcp_server(int32_t port, int* fd);
    [[nodiscard]] ListenResult new_uds_server(int32_t port, int32_t backlog, int* fd);
    [[nodiscard]] ListenResult watch_listener(ListenEntry* entry, int fd);  // into the epoll set, once the entry is published
    [[nodiscard]] ListenResult add_entry(int32_t port, int32_t max_client, int32_t tcp_type, bool uds);
    ListenEntry* find_listener(int fd);
    TcpClient* find_client(int fd, ListenEntry** owner);
    template <typename Fn>
    TcpClient* find_served(Fn fn);
    void receive(int fd);
    void serve_output(int fd);                       // the socket has room: move waiting output
    void sweep_output();                             // every client's waiting output: watched, moved, or dropped when stalled
    void watch_output(TcpClient* c, bool waiting);   // EPOLLOUT on or off for the client
    void split_frames(TcpClient* c);
    static bool take_frame(void* self, const FrameHead& frame);  // one cut frame of split_client_
    void handle_text_lines(TcpClient* c);
    void send_line_reply(TcpClient* c, int result);

    rybus_t frame_;                        // the one frame of all this server's clients
    TcpClient* split_client_ = nullptr;    // the client whose stream split_frames is cutting
    std::atomic<bool> stop_{false};
    std::atomic<bool> clients_open_{true};  // clients are accepted (open_to_clients)
    std::mutex join_mutex_;                  // one stop() joins the threads
    std::atomic<bool> server_running_{false};
};

// Access to the Unix-domain sockets (their paths are `uds_path_prefix` of
// the configuration followed by the port, under the platform root when one
// is set, as for every other platform path): the file mode and the group the
// socket file gets, set before the servers start. The mode defaults to 0660
// (owner and group only); an empty group keeps the creator's.
extern mode_t uds_socket_mode;
extern std::string uds_socket_group;

// The socket path of a port; false when it does not fit a socket address.
bool uds_path_of(int32_t port, char* out, size_t cap);
// Removes what is left at the port's path, only when it is a socket.
// True when removed or nothing was there; false when something else lies
// there (left alone), the path does not fit or the socket stays.
bool uds_remove_stale(int32_t port);
