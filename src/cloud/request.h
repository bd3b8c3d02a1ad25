// Configuration request: posts the device ID and applies the settings of the answer.
#pragma once

int request_date();
char* wirte_json();
int analysis_request_json(const char* text);
