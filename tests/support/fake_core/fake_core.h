/* Scripting entry points of the core's test double (libfakecore). The double exports the same
 * functions as libcore; the bridge opens it through VELMORA_LIBCORE_PATH and the test links it to
 * script it. Both reach the same loaded library.
 *
 * Calls of the core functions are recorded; results, blocking and report messages are scripted.
 * Report messages are posted through the host table from the double's own "core" thread, in
 * order. A null message text means "post a null pointer" (a message that is not a text). */
#ifndef VELMORA_FAKE_CORE_H
#define VELMORA_FAKE_CORE_H

#include <stdbool.h>
#include <stdint.h>

#include <velmora/libcore.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Forget calls, results, scripts, blocking and command clients (the host table stays). */
VELMORA_CORE_EXPORT void fakecore_reset(void);

/* Result text of a core function from now on ("" = success). */
VELMORA_CORE_EXPORT void fakecore_set_result(const char* function, const char* result);

/* Every blocking function (setup, changeConfigOptions, start, stop, urlTest, selectOutbound)
 * sleeps this long before answering. */
VELMORA_CORE_EXPORT void fakecore_block_calls(int milliseconds);

/* While held, blocking functions wait until released (at most 10 s, then they answer
 * "fake core: hold timed out"). */
VELMORA_CORE_EXPORT void fakecore_hold_calls(bool hold);
/* Number of blocking calls now waiting on the hold. */
VELMORA_CORE_EXPORT int fakecore_held_calls(void);

/* Status texts to post, in order, after `function` answers successfully. `messagesJson` is a
 * JSON list whose elements are texts (posted as they are) or null (a null pointer). */
VELMORA_CORE_EXPORT void fakecore_script_status(const char* function, const char* messagesJson);

/* Posts to the status port (the one given to setup) / the port of a running command client from
 * the core thread. False when there is no such port or no host table. */
VELMORA_CORE_EXPORT bool fakecore_emit_status(const char* utf8);
VELMORA_CORE_EXPORT bool fakecore_emit(int32_t command, const char* utf8);

/* Posts now, from the calling thread; answers what the host's post answered. */
VELMORA_CORE_EXPORT bool fakecore_post_now(int64_t port, const char* utf8);

/* Waits until the core thread has posted everything queued. */
VELMORA_CORE_EXPORT void fakecore_wait_idle(void);

/* The status port given to setup (-1 none); the port of a running command client (-1 none). */
VELMORA_CORE_EXPORT int64_t fakecore_status_port(void);
VELMORA_CORE_EXPORT int64_t fakecore_command_port(int32_t command);

/* JSON list of the recorded calls: {"fn": name, "args": [texts], "thread": id}. */
VELMORA_CORE_EXPORT const char* fakecore_calls(void);
/* JSON object: number of calls per function name. */
VELMORA_CORE_EXPORT const char* fakecore_counters(void);
/* The id that "thread" uses, for the calling thread. */
VELMORA_CORE_EXPORT int64_t fakecore_thread_id(void);

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_FAKE_CORE_H */
