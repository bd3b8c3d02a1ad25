// Hands a control record's val to the routine of its mode (1 to 4); other modes move nothing.
#pragma once

#include <cstdint>

#include "core/globals.h"

using ModeRoutine = void (*)(uint8_t val);

// routines[0] serves mode 1 ... routines[3] mode 4. The type byte is not read.
inline void run_mode_routine(const gvalt_t& record, const ModeRoutine (&routines)[4]) {
    if (record.mode >= 1 && record.mode <= 4) routines[record.mode - 1](record.val);
}
