// Definitions and initial values of the process-wide state.
#include "core/globals.h"

// Gives the shared state its start values, which hold until other modules replace them. The topic
// pointers and mosq start as null and must be set before they are used.
uint16_t AppExit_pin_pwm = 0;
std::atomic<int32_t> gPwmCount{0};
std::mutex gControlLock;
gvalt_t gvalt = {0, 0, 0};
double shot_speed_value = 0.7;
bool enable_buzzer_value = false;
int32_t sda_pin = 0;
int32_t scl_pin = 1;
time_t gStart = 0;
char ip_address[16] = "";
char temperature[20] = "";
char buffer_device[30] = "";
char buffer_version[30] = "";
char TOPIC_middle[23] = "";
char TOPIC2_middle[23] = "";
char TOPIC3_middle[15] = "";
char* TOPIC = nullptr;
char* TOPIC2 = nullptr;
char* TOPIC3 = nullptr;
struct mosquitto* mosq = nullptr;
int32_t gpioWPi[40] = {};
int32_t gpioCount = 0;
int32_t gpioPwm[30] = {};
int32_t gpio_softpwmCount = 0;
