// Camera page in the board's browser: start it and reload its windows.
#pragma once

// The browser command as last formed by opencamsh.
extern char gwebcam[254];

// Starts the browser on this device's camera page and waits for it to end: 0, or 1 when the
// page address does not fit the command buffer (the browser is not started).
int opencamsh();
// Sends the reload key to every browser window; returns without waiting for the senders.
void refresh_cam();
