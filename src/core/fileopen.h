// Readers of the device ID file and the version file.
#pragma once

// Blocks until the device ID file yields a line; returns buffer_device.
char* device_inspect();
// The first line of the version file in buffer_version, or null when there is none.
char* program_version();
// Drops trailing CR and LF characters in place: a line end must never reach a topic name.
void strip_line_end(char* text);
