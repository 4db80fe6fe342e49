/* QuarnKit C interface.
 *
 * Every call exchanges one buffer: a little-endian uint32 total length that
 * counts its own 4 bytes, followed by parts, each a little-endian uint32
 * length and that many bytes of one serialized record (BSON by default, JSON
 * after qrn_set_serialization_mode(1)).
 *
 * A request holds the envelope {"request": path} and, as a rule, the request
 * record. A response holds the envelope {"response", "errorType",
 * "errorMessage"} and, when there is one, the response or error-detail record.
 * An event holds the envelope {"event": name} and the event record.
 */
#ifndef QUARNKIT_QUARNKIT_H
#define QUARNKIT_QUARNKIT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QRN_API __attribute__((visibility("default")))

/* Runs one request. The response buffer goes to callback(buffer, tag); it
 * belongs to the library and is valid only until the callback returns.
 * async == 0 runs the request on the calling thread (the callback has returned
 * before qrn_call returns); any other value runs it on a new library thread.
 * The request is copied before qrn_call returns. Always returns 0.
 *
 * Every call is answered exactly once, save for the one case stated below. An
 * asynchronous call that cannot be started, because no thread can be started
 * or because the process is exiting (the library's exit handler has begun:
 * calls from callbacks answered meanwhile, from later exit handlers and from
 * static destructors), is answered at once with an InternalError, never
 * inside qrn_call, on a thread that the library starts with its first
 * asynchronous call and keeps for this. These refusals are answered one after
 * another: a call made from a refusal's callback that is refused as well is
 * answered once that callback has returned, also while the process exits.
 * Only a chain of calls, each made from the callback of the refusal of the
 * one before, that has been told three times that the process is exiting is
 * answered no more: the call made from the third of these callbacks is not
 * answered, so that a host that renews its call on every answer lets the
 * process end. In a process where not even that thread could be started,
 * refusals wait until a later asynchronous call can start it; those made
 * before the library's exit handler ends (also from the callbacks of the
 * refusals it answers) are answered by it at the latest, on the exiting
 * thread. */
QRN_API int32_t qrn_call(void* request, long long tag, void (*callback)(void*, long long),
                         uint8_t async);

/* Runs one request on the calling thread and returns the response buffer.
 * Release it with qrn_free. */
QRN_API void* qrn_call_sync(void* request);

/* Takes every queued event (oldest first, two parts per event) as one buffer;
 * 04 00 00 00 when there are none. Never null; release it with qrn_free. */
QRN_API void* qrn_poll_events(void);

/* Releases a buffer from qrn_call_sync or qrn_poll_events; null is ignored. */
QRN_API void qrn_free(void* buffer);

/* 0 BSON (the default), 1 JSON; any other value is refused. */
QRN_API void qrn_set_serialization_mode(int32_t mode);

/* 0 delivers each event at once through the event handler (the default); any
 * other value queues events for qrn_poll_events (128 at most, the oldest are
 * dropped first). */
QRN_API void qrn_set_event_mode(uint8_t mode);

/* Stores the event handler and the tag it is called with. May be called at
 * any time. The handler may run on several library threads at once; its
 * buffer is valid only until it returns. */
QRN_API void qrn_setEventHandler(long long tag, void (*handler)(void*, long long));

/* The handler and tag stored by qrn_setEventHandler. Their names are global
 * to the process: a host that defines a global variable or function named
 * eventHandler or eventHandlerTag shares it with the library (the dynamic
 * linker binds both names to one definition), and qrn_setEventHandler
 * overwrites it. Give a host's own globals other names, or make them static. */
QRN_API extern void (*eventHandler)(void*, long long);
QRN_API extern long long eventHandlerTag;

#ifdef __cplusplus
}
#endif

#endif /* QUARNKIT_QUARNKIT_H */
