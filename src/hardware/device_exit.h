// Stop routines of the six models, chosen by the model number and run by the watchdog.
#pragma once

void car_exit_0101();
void car_exit_0102();
void tank_exit_0201();
void tank_exit_0202();
void ship_exit_0301();
void ptz_exit_0401();
