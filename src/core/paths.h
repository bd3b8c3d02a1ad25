// Fixed file locations of the controller, all moved under CONTROLLER_ROOT when it is set.
#pragma once

#include <string>

// The application directory and the files the controller reads or writes there.
inline constexpr const char* kAppDir = "/home/orangepi/car/master";
inline constexpr const char* kDeviceIdFile = "/home/orangepi/car/master/Deviceld.txt";
inline constexpr const char* kVersionFile = "/home/orangepi/car/master/version.conf";
inline constexpr const char* kLogConfigFile = "/home/orangepi/car/master/zlog.conf";
inline constexpr const char* kSettingsFile = "/home/orangepi/car/master/controller.conf";
inline constexpr const char* kThermalFile = "/sys/class/thermal/thermal_zone0/temp";
inline constexpr const char* kXauthorityFile = "/home/orangepi/.Xauthority";

// CONTROLLER_ROOT as it was when first asked (empty when unset).
const std::string& controller_root();
// The fixed path with CONTROLLER_ROOT in front.
std::string rooted(const char* fixed_path);
