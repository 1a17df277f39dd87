/*
 * Caps glibc's malloc arenas and trims free heap memory from a single-shot timer the window owns;
 * without glibc both allocator functions do nothing.
 */
#include "startup/memory.h"

#include <QtCore/QTimer>
#include <QtGui/QWindow>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velmora {

namespace {
// After start-up has shown its first screen, and after the window's last fades.
constexpr int kSettleMs = 10'000;
constexpr int kLeftFrontMs = 2'000;
}  // namespace

void limitAllocatorArenas() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 2);
#endif
}

void releaseFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void releaseFreedMemoryWhenIdle(QWindow& window) {
  auto* timer = new QTimer(&window);
  timer->setSingleShot(true);
  QObject::connect(timer, &QTimer::timeout, &releaseFreedMemory);
  timer->start(kSettleMs);
  const auto leftFront = [timer, &window] {
    // A pending wait is never restarted: leaving the front 3 s after start-up keeps the 10 s
    // deadline, and both signals firing together cause one trim.
    if (!window.isActive() && !timer->isActive()) timer->start(kLeftFrontMs);
  };
  QObject::connect(&window, &QWindow::activeChanged, timer, leftFront);
  QObject::connect(&window, &QWindow::visibilityChanged, timer, leftFront);
}

}  // namespace velmora
