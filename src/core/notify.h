// Readiness and keep-alive messages for the service manager when it asks for them.
#pragma once

// Sends one state line ("READY=1", "WATCHDOG=1") to $NOTIFY_SOCKET; nothing when it is unset.
void service_notify(const char* state);
