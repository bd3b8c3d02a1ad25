// Device identity and version readers over the files of the application directory.
#include "core/fileopen.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/delay.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/paths.h"

// Reads the first line of the device ID file and of the version file into fixed global buffers and
// strips its line end. device_inspect retries until it gets a line, while program_version tries
// once and returns null. strip_line_end works backwards from the end, so "abc\r\n" becomes "abc"
// and an empty text stays as it is.
void strip_line_end(char* text) {
    size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = '\0';
}

char* device_inspect() {
    const std::string path = rooted(kDeviceIdFile);
    for (;;) {
        FILE* f = std::fopen(path.c_str(), "r");
        if (!f) {
            my_zlog_debug("文件 %s 打开失败，等待中...", path.c_str());
        } else {
            if (std::fgets(buffer_device, sizeof buffer_device, f)) {
                std::fclose(f);
                strip_line_end(buffer_device);
                my_zlog_debug("读取到文件内容: %s", buffer_device);
                return buffer_device;
            }
            my_zlog_debug("文件为空，等待中...");
            std::fclose(f);
        }
        // The file is closed by now and reopened after one second, so an ID written in the
        // meantime is picked up.
        Delay_Ms(1, 0);
    }
}

char* program_version() {
    FILE* f = std::fopen(rooted(kVersionFile).c_str(), "r");
    if (!f) {
        my_zlog_debug("文件无");
        return nullptr;
    }
    if (std::fgets(buffer_version, sizeof buffer_version, f)) {
        std::fclose(f);
        strip_line_end(buffer_version);
        my_zlog_debug("读取到文件内容: %s", buffer_version);
        return buffer_version;
    }
    my_zlog_debug("文件为空，等待中...");
    std::fclose(f);
    return nullptr;
}
