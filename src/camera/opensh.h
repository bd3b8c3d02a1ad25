// Camera page in the board's browser: start it and reload its windows.
#pragma once

int opencamsh();
void refresh_cam();
