#include "platform/quit_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace kelloma {
namespace {

sigset_t quitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void prepareQuitSignals() {
  sigset_t set = quitSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void waitForQuitSignal() {
  sigset_t set = quitSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

void requestQuit() {
  // Every thread blocks the signal, so it stays pending until waitForQuitSignal takes it.
  ::kill(::getpid(), SIGTERM);
}

}  // namespace kelloma
