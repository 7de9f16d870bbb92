/*
 * Internals of the runtime half of libqz: module instances, the event queue,
 * poll sets, record queues, the configuration reader and the host object.
 * Not installed; plug-ins never see these.
 */
#ifndef QZ_LIBQZ_RUNTIME_H
#define QZ_LIBQZ_RUNTIME_H

#include "internal.h"
#include "qz/host.h"

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

/* An output module's record queue: FIFO with a byte count. A queued record's
 * host_seq is its sequence number here, so finding it takes no lookup. */
struct qz_logqueue_t {
    struct Entry {
        qz_record_t *record;   /* NULL: removed while records before it stay */
        uint64_t size;         /* counted at enqueue, so removal subtracts what was added */
        bool executed = false; /* the output's Exec ran on it when it was first taken */
    };
    std::deque<Entry> entries; /* the first entry is always a record */
    uint64_t first_seq = 1;    /* sequence number of entries.front() */
    size_t live = 0;           /* records in entries */
    uint64_t bytes = 0;
    uint32_t batch_size = 100;
    size_t limit = 0; /* QueueLimit: most records queued; 0 none */
    /* Where the last peek stopped, so walking a batch is not quadratic. */
    const qz_record_t *cursor_record = nullptr;
    uint64_t cursor_seq = 0;
    uint32_t cursor_pos = 0;
};

namespace qzrt {

/* One entry of a module's poll set. */
struct PollEntry {
    apr_socket_t *sock;
    int fd;
    apr_int16_t reqevents;
};

/* A module's poll set: an epoll instance over its sockets' descriptors, so
 * that a poll step costs what is ready, not what is open. */
struct PollSet {
    int epfd = -1;
    std::unordered_map<apr_socket_t *, PollEntry> entries;
    /* The socket an epoll result names: the last one added with that
     * descriptor (a closed socket's number may come back with a new one). */
    std::unordered_map<int, apr_socket_t *> by_fd;
};

/* What the socket's data "reqevents" points at. The mask comes first, so the
 * transport can read it as an apr_int16_t. */
struct PollMark {
    apr_int16_t reqevents;
    apr_socket_t *sock;
};

enum class Phase {
    Loaded,  /* configured or being configured; events wait */
    Started, /* running or paused: events are delivered */
    Stopped, /* after stop: events are refused */
};

struct StatementList;
struct RawBlock;

/* A <Schedule> of a module block: its statements run every `every` us. */
struct ScheduleEntry {
    apr_interval_time_t every = 0;
    StatementList *statements = nullptr;
    std::string file;
    int line = 0;
};

/* The host's own event type for schedules; never given to a module. */
constexpr int kEventSchedule = 1001;

/* Host-private state of a module instance (module->host). */
struct ModuleState {
    uint32_t magic;
    qz_module_t *module = nullptr;
    qzhost_t *host = nullptr; /* NULL for a module record not made by a host */
    Phase phase = Phase::Loaded;
    int status = QZ_MODULE_STATUS_STOPPED;
    qz_event_tcp_idle_detect_func_t idle = nullptr;
    bool has_pollset = false;
    PollSet pollset;
    qz_event_t *pending_poll = nullptr; /* the one poll event of add_poll_event_ex */
    qz_event_t *pending_data = nullptr; /* the one data-available event */
    /* Block of the configuration, for messages without a directive. */
    std::string block_file;
    int block_line = 0;
    bool ever_started = false; /* its shutdown is due when the host stops */
    std::string module_name;   /* Module directive */
    void *dl_handle = nullptr;
    /* Exec directives: per record an input hands over or an output takes. */
    StatementList *exec = nullptr;
    std::list<ScheduleEntry> schedules; /* stable: events point at them */
    /* An input paused because an output's queue passed its limit. */
    bool held = false;
    /* Built-in om_jsonl: the lines it wrote, for qzhost_sink_output. */
    std::string sink;
    bool sink_truncated = false;
};

constexpr uint32_t kModuleMagic = 0x717a6d73;

/* The state of a module record, or NULL when the record was not made here. */
ModuleState *state_of(const qz_module_t *module);
/* The same, made on first use for a module record built by hand. */
ModuleState *state_get(qz_module_t *module);
/* The state of a module instance that a host makes. */
ModuleState *state_new(qz_module_t *module, qzhost_t *host);
void state_forget(ModuleState *st);

/* Events. */
void events_purge_module(ModuleState *st);
void events_purge_all(void);
int events_pending(ModuleState *st, int type);
/* Of those, the ones the loop would deliver by the time `by`. */
int events_due(ModuleState *st, int type, apr_time_t by);
/* Delivers the events that are due; sleeps at most max_wait for one. */
int events_run_once(apr_interval_time_t max_wait);
/* Wakes a sleeping events_run_once (safe in a signal handler). */
void events_wakeup(void);
void events_reset(void);
/* Posts an event of the host for the module, due at the time; NULL when refused. */
qz_event_t *post_host_event(qz_module_t *module, int type, apr_time_t due);
/* Posts the module's data-available event unless one is pending. */
void post_data_available(ModuleState *st);

/* Poll sets. */
void pollset_drop(ModuleState *st);

/* A descriptor the loop's sleep also waits on, for the module that polls it. */
struct WaitFd {
    int fd;
    short events; /* poll(2) bits */
    ModuleState *st;
};
/* The poll sets of running modules whose poll event waits in the queue: one
 * descriptor each, readable when one of its sockets is ready for what its
 * mask asks. */
void pollset_waiting(std::vector<WaitFd> &out);

/* Record queues. */
qz_logqueue_t *queue_new(void);
void queue_free(qz_logqueue_t *queue); /* frees the records still queued */
void queue_push(qz_module_t *module, qz_record_t *record);
/* Whether the output's queue has room for one more record. */
bool queue_has_room(const qz_module_t *module);

/* Statements: Exec directives and schedules of a block, read once every
 * instance exists (calls may name any of them); throws ConfigError. */
void exec_configure(qz_module_t *module, const RawBlock &block);
/* Posts the module's schedule events (at start). */
void schedules_start(ModuleState *st);
/* Runs a schedule's statements and posts its next run. */
void schedule_fire(qz_event_t *event);
/* Runs the module's Exec statements on the record, if it has any. */
void exec_record(ModuleState *st, qz_record_t *record);

/* Input readers. */
qz_record_t *reader_binary(qz_module_input_t *input, void *data);
qz_record_t *reader_line(qz_module_input_t *input, void *data);

/* Built-in modules. */
struct Builtin {
    const qz_module_descriptor_t *descriptor;
    qz_event_tcp_idle_detect_func_t idle;
};
void register_host_builtins(void);
const Builtin *builtin_find(const std::string &name);

/* A configuration error with its place. */
struct ConfigError {
    std::string file;
    int line = 0;
    std::string message;
    std::string text() const;
};

/* One directive as read, before it becomes a qz_directive_t. */
struct RawDirective {
    std::string keyword;
    std::string args;
    int line = 0;
};

/* A <Schedule> inside a module block. */
struct RawSchedule {
    int line = 0;
    std::vector<RawDirective> directives;
};

struct RawBlock {
    enum Kind { Input, Output, Route } kind;
    std::string name;
    std::string file;
    int line = 0;
    std::vector<RawDirective> directives;
    std::vector<RawSchedule> schedules;
};

/* The global directives that were given (the last of each holds). */
struct Globals {
    std::optional<std::string> moduledir, cachedir, logfile;
    std::optional<int> loglevel;
    std::optional<int64_t> idle_timeout; /* seconds */
    std::optional<int> escape_glob_patterns;
};

struct RawConfig {
    std::string file;
    Globals globals;
    std::vector<RawBlock> blocks;
};

/* Reads the text into blocks and global settings; throws ConfigError.
 * Touches nothing else, so it can be fed any bytes. */
RawConfig config_parse(const std::string &text, const std::string &filename);

struct Route {
    std::string name;
    std::vector<qz_module_t *> inputs;
    std::vector<qz_module_t *> outputs;
};

qzhost_t *current_host(void);

}  // namespace qzrt

struct qzhost_t {
    bool loaded = false;
    bool started = false;
    bool stopped = false;
    volatile int stop_requested = 0;
    std::vector<qz_module_t *> modules; /* in file order */
    std::vector<qzrt::Route> routes;
    /* Outputs that records of an input go to, each output once. */
    std::unordered_map<const qz_module_t *, std::vector<qz_module_t *>> fanout;
    /* Inputs are held while an output's queue is past its limit. */
    bool inputs_held = false;
};

#endif
