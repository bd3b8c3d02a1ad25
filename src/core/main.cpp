// Entry point: the strictly ordered start-up sequence, then the four worker threads.
#include <wiringPi.h>

#include <cstdlib>
#include <ctime>

#include "cloud/request.h"
#include "core/globals.h"
#include "core/ip.h"
#include "core/log.h"
#include "core/notify.h"
#include "core/settings.h"
#include "core/signals.h"
#include "core/thread_main.h"
#include "hardware/judg.h"
#include "monitor/INA226.h"

int main(int, char**) {
    // Stop signals wait for the signal thread, which every later thread leaves them to.
    signals_block();
    if (logconf_create() != 0) return 1;
    if (logprject_Init() != 0) {
        my_zlog_fatal("日志初始化失败");
        return 2;
    }
    if (signals_start() != 0) {
        my_zlog_fatal("开启线程失败");
        return -1;
    }
    settings_load();
    if (wiringPiSetup() == -1) {
        my_zlog_fatal("WiringPi setup failed!");
        return 3;
    }
    if (INA226_begin(sda_pin, scl_pin) != true) {
        my_zlog_fatal("INA226 初始化失败！");
        return 4;
    }
    if (Device_File_Init() != 0) {
        my_zlog_fatal("This is a fatal message");
        return 5;
    }
    if (request_date() != 0) {
        my_zlog_fatal("This is a fatal message");
        return 6;
    }
    my_zlog_info("程序初始化成功");
    // No browser left over from an earlier run may stay open beside the one the camera thread starts.
    int ignored = std::system("pkill  chromium");
    (void)ignored;
    if (INA226_configure(sda_pin, scl_pin) != true) my_zlog_warn("INA226初始化失败");
    if (INA226_calibrate(sda_pin, scl_pin, 0.1f, 5.0f) != true) my_zlog_warn("INA226校准失败");
    gStart = time(nullptr);
    if (ipaddr() != 0) {
        my_zlog_fatal("I获取失败");
        return -1;
    }
    if (thread_start(AppExit, Mqttbeat, opensh, Mqtt_onnect) != 0) {
        my_zlog_fatal("开启线程失败");
        return -1;
    }
    service_notify("READY=1");
    thread_end();
    my_zlog_info("程序关闭成功");
    my_log_close();
    return 0;
}
