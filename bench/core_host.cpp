// Runs libcore in a process of its own, so that the benchmark can measure its CPU time and memory
// apart from the load generator: core_host <libcore.so> <options.json> <profile.json>.
// Prints "ready" once the core reports Started; exits on SIGTERM/SIGINT or stdin closing.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <velmora/libcore.h>

namespace {

// Atomic, so that onPost() may run on another thread than main(), which reads the flag after
// start.
std::atomic<bool> started{false};
std::atomic<bool> failed{false};
bool verbose = false;

bool onPost(void*, int64_t port, const char* text) {
  if (verbose) std::fprintf(stderr, "[post %lld] %s\n", static_cast<long long>(port), text);
  if (port == 1 && std::strstr(text, "\"Started\"") != nullptr) started = true;
  if (port == 1 && std::strstr(text, "\"Stopped\"") != nullptr) failed = true;
  return true;
}

// Exits with code 2 on a missing symbol, so callers get a usable pointer and need no check of
// their own.
template <typename T>
T sym(void* lib, const char* name) {
  void* p = dlsym(lib, name);
  if (p == nullptr) {
    std::fprintf(stderr, "missing symbol %s\n", name);
    std::exit(2);
  }
  return reinterpret_cast<T>(p);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: core_host libcore.so options.json profile.json [-v]\n");
    return 2;
  }
  verbose = argc > 4 && std::string(argv[4]) == "-v";
  // RTLD_NOW resolves the library's function references here, so an unresolved one fails at load
  // and not in the middle of a measurement.
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  auto fSetupOnce = sym<void (*)(const VelmoraHostApi*)>(lib, "setupOnce");
  auto fSetup =
      sym<const char* (*)(const char*, const char*, const char*, int64_t, uint8_t)>(lib, "setup");
  auto fOptions = sym<const char* (*)(const char*)>(lib, "changeConfigOptions");
  auto fStart = sym<const char* (*)(const char*, uint8_t)>(lib, "start");
  auto fStop = sym<const char* (*)()>(lib, "stop");

  std::ifstream in(argv[2]);
  std::stringstream options;
  options << in.rdbuf();

  // Static, so the table stays valid for the whole process should the library keep the pointer.
  static VelmoraHostApi api{VELMORA_HOST_API_VERSION, nullptr, &onPost};
  fSetupOnce(&api);
  const char* r = fSetup("/tmp", "/tmp", "/tmp", 1, verbose ? 1 : 0);
  // An empty string means success. Each step runs only if the one before succeeded, so r ends up
  // holding the first failure's message.
  if (*r == 0) r = fOptions(options.str().c_str());
  if (*r == 0) r = fStart(argv[3], 0);
  // The flag must already be set when start returns; an empty result alone is not enough.
  if (*r != 0 || !started) {
    std::fprintf(stderr, "start failed: %s\n", r);
    return 1;
  }
  std::printf("ready\n");
  // Output to a pipe is buffered, so without the flush a waiting parent would not see "ready".
  std::fflush(stdout);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // sigwait() needs its signals blocked beforehand; otherwise their default action could end the
  // process before fStop() runs.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  fStop();
  return 0;
}
