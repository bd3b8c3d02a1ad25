// Logging: the library's configuration file, the log directory and the six level wrappers.
#pragma once

#include <string>

// The built-in configuration text (380 bytes) as written on a board without CONTROLLER_ROOT.
extern const char* const config_content;
extern const char* const LOG_FILE;

// The configuration text with the rule's log file moved under CONTROLLER_ROOT.
std::string log_config_text();

int logconf_create();
int create_log_dir_if_not_exist(const char* path);
int logprject_Init();
void my_log_close();

#define RC_PRINTF_LIKE __attribute__((format(printf, 1, 2)))
void my_zlog_debug(const char* format, ...) RC_PRINTF_LIKE;
void my_zlog_info(const char* format, ...) RC_PRINTF_LIKE;
void my_zlog_notice(const char* format, ...) RC_PRINTF_LIKE;
void my_zlog_warn(const char* format, ...) RC_PRINTF_LIKE;
void my_zlog_error(const char* format, ...) RC_PRINTF_LIKE;
void my_zlog_fatal(const char* format, ...) RC_PRINTF_LIKE;
#undef RC_PRINTF_LIKE
