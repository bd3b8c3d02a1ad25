// Safe stop on SIGTERM, SIGINT and SIGHUP: a thread applies the model's stop before the process ends.
#pragma once

// Blocks the three signals in the calling thread; every thread created afterwards inherits the mask.
void signals_block();
// Starts the thread that waits for them; 0, or -1 when it cannot be created.
int signals_start();
