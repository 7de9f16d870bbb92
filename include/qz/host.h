/*
 * The stand-in host, embeddable: qzhost is a thin main() around this, and
 * tests run the host in-process with it.
 */
#ifndef QZ_HOST_H
#define QZ_HOST_H

#include "qz/qz.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qzhost_t qzhost_t;

/* One host per process. Initialises APR and the global context. */
QZ_API qzhost_t *qzhost_new(void);
/* Reads a configuration and loads the plug-ins it names; 0 on success, else 1
 * with "file:line: message" in errbuf. Nothing is started. One configuration per host. */
QZ_API int qzhost_load_config_file(qzhost_t *host, const char *path, char *errbuf, size_t errlen);
QZ_API int qzhost_load_config_text(qzhost_t *host, const char *text, const char *filename, char *errbuf, size_t errlen);
/* Calls config, init and start of every module; 0 on success, else 1 with the message. */
QZ_API int qzhost_start(qzhost_t *host, char *errbuf, size_t errlen);
/* Runs due events and polls; waits at most max_wait us for something to do.
 * Returns the number of events delivered. */
QZ_API int qzhost_run_once(qzhost_t *host, apr_interval_time_t max_wait);
/* Runs until qzhost_request_stop or a signal. */
QZ_API void qzhost_run(qzhost_t *host);
QZ_API void qzhost_request_stop(qzhost_t *host);
/* Sets the terminate flag, calls stop and shutdown of every module, drops their events. */
QZ_API void qzhost_stop(qzhost_t *host);
QZ_API void qzhost_free(qzhost_t *host);

/* A module instance by its name, or NULL. */
QZ_API qz_module_t *qzhost_module(qzhost_t *host, const char *name);
QZ_API void qzhost_pause_module(qzhost_t *host, const char *name);
QZ_API void qzhost_resume_module(qzhost_t *host, const char *name);
/* Stops one running (or paused) instance: its stop entry, then its events go.
 * 0 on success, 1 when it is not running. Its shutdown waits for qzhost_stop. */
QZ_API int qzhost_stop_module(qzhost_t *host, const char *name);
/* Starts a stopped instance again (start entry, schedules; records queued for
 * an output meanwhile are announced). 0 on success, else 1 with the reason. */
QZ_API int qzhost_start_module(qzhost_t *host, const char *name, char *errbuf, size_t errlen);
/* Puts the record into the output's queue as a route would (a typed record
 * source for tests); the host takes it. 1 when queued, 0 when refused (no such
 * output, or its QueueLimit reached). */
QZ_API int qzhost_inject_record(qzhost_t *host, const char *output, qz_record_t *record);
/* Records written by a built-in om_jsonl sink so far, one JSON object per line. */
QZ_API const char *qzhost_sink_output(qzhost_t *host, const char *name);
/* Pending events of a module, or of all when name is NULL; type 0: of any type (tests). */
QZ_API int qzhost_pending_events(qzhost_t *host, const char *name, int type);
/* The same, counting only the events the loop would deliver by the time
 * `by`: a test sees from it that nothing more is about to happen. */
QZ_API int qzhost_events_due(qzhost_t *host, const char *name, int type, apr_time_t by);
/* Number of failed assertions reported so far. */
QZ_API int qzhost_assertion_failures(void);

/* Runs statements of the configuration language as if written in the block
 * of the instance (NULL: outside any block), against the record when not
 * NULL. Returns -1 when the text does not parse (the reason is logged), else
 * the number of statements that raised (each is logged; the others still run). */
QZ_API int qzhost_exec(qzhost_t *host, const char *instance, const char *text);
QZ_API int qzhost_exec_record(qzhost_t *host, const char *instance, const char *text, qz_record_t *record);

/* Makes a module available to "Module NAME" without a plug-in file (tests,
 * built-in modules). idle may be NULL: events 20 then go nowhere. */
QZ_API void qzhost_register_builtin(const char *name, const qz_module_descriptor_t *descriptor,
                                    qz_event_tcp_idle_detect_func_t idle);

/* Log capture for tests: while on, every log line is also kept in memory.
 * Works without a host. */
QZ_API void qzhost_log_capture(int on);
/* The captured lines so far, each ending in a newline. */
QZ_API const char *qzhost_log_captured(void);
QZ_API void qzhost_log_clear(void);
/* The log-source number that the last log, assertion or exception log call passed. */
QZ_API int qzhost_log_last_source(void);

#ifdef __cplusplus
}
#endif

#endif /* QZ_HOST_H */
