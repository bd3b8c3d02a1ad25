// Deployment settings from controller.conf in the application directory.
#pragma once

#include <functional>
#include <string>

struct ControllerSettings {
    std::string broker_host = "127.0.0.1";
    int broker_port = 1883;
    std::string broker_user;      // empty with an empty password: connect without credentials
    std::string broker_password;  // never logged or printed
    std::string config_host = "127.0.0.1";  // may carry ":port"
    std::string camera_page_url = "http://127.0.0.1:8080/camera";
};

extern ControllerSettings gSettings;

// Parses "key = value" lines with "#" comments into out; each problem goes to warn, defaults kept.
void settings_parse(const std::string& text, ControllerSettings& out,
                    const std::function<void(const std::string&)>& warn);
// Reads controller.conf (under CONTROLLER_ROOT) into gSettings, logging one warning per problem.
void settings_load();
