// The "signals" thread: waits for a stop signal, stops the machine once, closes the log and
// ends the process with the signal's conventional status. No handler runs in signal context.
#include "core/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "core/globals.h"
#include "core/log.h"
#include "core/thread_main.h"

namespace {
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

void* signal_thread(void*) {
    pthread_setname_np(pthread_self(), "signals");
    const sigset_t set = stop_signals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    {
        // Under the control lock no command can move the machine after this stop.
        std::lock_guard<std::mutex> guard(gControlLock);
        my_zlog_notice("signal %d (%s): stopping the machine", sig, strsignal(sig));
        run_stop_routine();
        my_log_close();
        signal(sig, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        raise(sig);
    }
    _exit(128 + sig);
}
}  // namespace

void signals_block() {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int signals_start() {
    pthread_t t;
    if (pthread_create(&t, nullptr, signal_thread, nullptr) != 0) {
        my_zlog_error("Failed to create the signal thread");
        return -1;
    }
    pthread_detach(t);
    return 0;
}
