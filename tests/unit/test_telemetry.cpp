// Telemetry report: the exact JSON text and the report cycle without a connected client.
#include <gtest/gtest.h>
#include <wiringPi.h>

#include <cstring>
#include <string>

#include "cloud/mqtt.h"
#include "core/globals.h"
#include "core/log.h"
#include "monitor/INA226.h"
#include "sim_board.h"
#include "fresh_log.h"

using namespace rc_test;

namespace {
// Copies the JSON text into a std::string and frees the original with cJSON_free, so callers own
// nothing. A null result becomes "(null)", which makes a comparison fail with readable text, as
// building a std::string from a null pointer is undefined.
std::string report(float volts, float amps, const char* version) {
    char* text = telemetry_report(volts, amps, version);
    std::string out = text ? text : "(null)";
    cJSON_free(text);
    return out;
}

// Sets the globals that telemetry_report puts into its text, so that a call depends on its
// arguments and on these known values. For example, message = 1 comes out as "message_type":1.
class Telemetry : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(fresh_root_with_log().empty());
        std::strcpy(ip_address, "192.0.2.7");
        std::strcpy(TOPIC_middle, "app2dev/RC0202-t1");
        std::strcpy(TOPIC2_middle, "dev2app/RC0202-t1");
        std::strcpy(TOPIC3_middle, "RC0202-t1");
        TOPIC = TOPIC_middle;
        std::strcpy(temperature, "45.23°C");
        message = 1;
        glat = glon = nullptr;
    }
    void TearDown() override {
        glat = glon = nullptr;
        my_log_close();
    }
};
}  // namespace

TEST_F(Telemetry, ReportTextTable) {
    // The texts pin rounding as well as key order: 11.996 becomes "12.00", and -0.004 becomes
    // "-0.00" because printing to two decimals keeps the sign. A null version leaves its key out.
    struct Case {
        const char* name;
        float volts;
        float amps;
        const char* version;
        const char* lat;
        const char* lon;
        const char* text;
    } cases[] = {
        {"rounded to two decimals, version last in body", 11.996f, 0.5f, "2.4.1", nullptr, nullptr,
         R"({"body":{"ip":"192.0.2.7","ID":"app2dev/RC0202-t1","V:":"12.00","I:":"0.50","Tem:":"45.23°C",)"
         R"("version":"2.4.1"},"head":{"message_type":1}})"},
        {"no version file", 0.0f, -0.004f, nullptr, nullptr, nullptr,
         R"({"body":{"ip":"192.0.2.7","ID":"app2dev/RC0202-t1","V:":"0.00","I:":"-0.00","Tem:":"45.23°C"},)"
         R"("head":{"message_type":1}})"},
        {"position texts sit between temperature and version", 12.3f, 1.25f, "v", "31.2", "121.5",
         R"({"body":{"ip":"192.0.2.7","ID":"app2dev/RC0202-t1","V:":"12.30","I:":"1.25","Tem:":"45.23°C",)"
         R"("N":"31.2","E":"121.5","version":"v"},"head":{"message_type":1}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A null position leaves out "N" and "E", as in the first two rows. The globals just point
        // at the row's literals, so nothing is freed.
        glat = c.lat;
        glon = c.lon;
        EXPECT_EQ(report(c.volts, c.amps, c.version), c.text);
    }
}

TEST_F(Telemetry, CycleLogsTheReportWithOrWithoutAClient) {
    // The file ends in CR LF while the expected text has plain 3.1.0, so the line end must not
    // reach the report.
    write_file(app_dir() + "/version.conf", "3.1.0\r\n");
    write_file(test_root() + "/sys/class/thermal/thermal_zone0/temp", "51000\n");
    sim::reset();
    sim::set_delays(false);
    sim::attach_builtin_devices();
    // As at start-up, so the readings are those of the simulated monitor (12.00 V, 0.50 A).
    INA226_begin(sda_pin, scl_pin);
    INA226_configure(sda_pin, scl_pin);
    INA226_calibrate(sda_pin, scl_pin, 0.1f, 5.0f);
    AppExit_pin_pwm = 202;
    mosquitto_lib_init();
    // A null id is accepted by mosquitto_new because clean session is true. No connect call
    // follows, so this client exists but has no broker.
    struct mosquitto* unconnected = mosquitto_new(nullptr, true, nullptr);
    ASSERT_NE(unconnected, nullptr);
    for (struct mosquitto* client : {static_cast<struct mosquitto*>(nullptr), unconnected}) {
        SCOPED_TRACE(client ? "client not connected" : "no client");
        mosq = client;
        // Cleared in both rounds, so the cycle itself has to point TOPIC at the device's topic
        // again.
        TOPIC = nullptr;
        mqtt_wirte();
        // Built after the cycle has run, so report() reads the globals as the cycle left them.
        std::string expected =
            "DEBUG " + report(INA226_readBusVoltage(sda_pin, scl_pin), INA226_readCurrent(sda_pin, scl_pin), "3.1.0");
        auto lines = log_messages();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), expected);
        // Checks the ID against a literal, because the comparison above uses the same TOPIC on
        // both sides and would also match if the ID were wrong in both.
        EXPECT_NE(lines.back().find(R"("ID":"app2dev/RC0202-t1")"), std::string::npos);
    }
    // Cleared before the client is destroyed, so the global does not keep pointing at freed
    // memory.
    mosq = nullptr;
    mosquitto_destroy(unconnected);
    mosquitto_lib_cleanup();
}
