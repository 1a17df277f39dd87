/* The proxy core's C interface. The application binds these symbols at run time (dlopen /
 * LoadLibrary); the core and the test double both implement exactly this set.
 *
 * Every text argument is NUL-terminated UTF-8. Every result is a NUL-terminated UTF-8 text owned
 * by the library (valid at least until the next call on the same thread): empty means success,
 * anything else is the error text. */
#ifndef VELMORA_LIBCORE_H
#define VELMORA_LIBCORE_H

#include <stdbool.h>
#include <stdint.h>

#if defined(_WIN32)
#define VELMORA_CORE_EXPORT __declspec(dllexport)
#else
#define VELMORA_CORE_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Host table for posting report messages to native ports. */
typedef struct VelmoraHostApi {
  uint32_t version; /* 1 */
  void* context;    /* handed back on every call */
  /* Copies the text; returns false when the port is closed. Callable from any thread. */
  bool (*post)(void* context, int64_t port, const char* utf8);
} VelmoraHostApi;

#define VELMORA_HOST_API_VERSION 1u

/* Report client commands. */
#define VELMORA_COMMAND_STATS 1
#define VELMORA_COMMAND_GROUPS 5

VELMORA_CORE_EXPORT void setupOnce(const VelmoraHostApi* api);
VELMORA_CORE_EXPORT const char* setup(const char* baseDir, const char* workingDir,
                                      const char* tempDir, int64_t statusPort, uint8_t debug);
VELMORA_CORE_EXPORT const char* changeConfigOptions(const char* optionsJson);
VELMORA_CORE_EXPORT const char* start(const char* configPath, uint8_t disableMemoryLimit);
VELMORA_CORE_EXPORT const char* stop(void);
VELMORA_CORE_EXPORT const char* startCommandClient(int32_t command, int64_t port);
VELMORA_CORE_EXPORT const char* stopCommandClient(int32_t command);
VELMORA_CORE_EXPORT const char* selectOutbound(const char* groupTag, const char* outboundTag);
VELMORA_CORE_EXPORT const char* urlTest(const char* groupTag);

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_LIBCORE_H */
