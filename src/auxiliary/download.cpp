// HTTP file download into memory, then into the target file; directory creation and file removal.
#include "auxiliary/download.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log.h"

namespace {
// Both sizes include the terminating zero: a directory path may have 255 bytes, a full target path
// 1023.
constexpr size_t kDirBufferSize = 256;
constexpr size_t kPathBufferSize = 1024;
// Only the connection set-up is bounded: a large file may take as long as it takes.
constexpr long kConnectTimeoutSeconds = 10;

// The whole body, zero-terminated after its counted length.
struct MemoryStruct {
    // Allocated and freed by download_file; the callback replaces the pointer whenever the block
    // grows.
    char* memory;
    size_t size;
};

// libcurl calls this once per received piece, so the body builds up by appending. A return value
// other than the number of bytes handed over makes libcurl abort, so the 0 after a failed realloc
// ends the transfer with an error and save_body is not reached.
size_t WriteMemoryCallback(void* contents, size_t size, size_t nmemb, void* userp) {
    size_t realsize = size * nmemb;
    auto* mem = static_cast<MemoryStruct*>(userp);
    // Held apart from mem->memory because a failed realloc leaves the old block allocated, and
    // download_file still has to free it. With 10 bytes stored and 5 arriving, 16 are requested
    // and the zero lands at index 15.
    char* grown = static_cast<char*>(realloc(mem->memory, mem->size + realsize + 1));
    if (grown == nullptr) {
        my_zlog_warn("not enough memory (realloc returned NULL)\n");
        return 0;
    }
    mem->memory = grown;
    memcpy(mem->memory + mem->size, contents, realsize);
    mem->size += realsize;
    mem->memory[mem->size] = '\0';
    return realsize;
}

bool is_plain_name(const char* name) {
    return name[0] != '\0' && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

int make_one_directory(const char* path) {
    // Tested first because mkdir fails on a directory that already exists, which would count as an
    // error here.
    if (access(path, F_OK) == 0) return 0;
    if (mkdir(path, 0755) == 0) return 0;
    fprintf(stderr, "Failed to create directory: %s\n", path);
    return -1;
}

// Writes the body; a short write or a failed close leaves no partial file behind.
void save_body(const char* path, const MemoryStruct& body) {
    FILE* fp = fopen(path, "wb");
    if (fp == nullptr) {
        fprintf(stderr, "无法打开文件 %s 进行写入\n", path);
        return;
    }
    bool written = fwrite(body.memory, 1, body.size, fp) == body.size;
    // Buffered data may reach the disk only at fclose, so its result counts too. It stands left of
    // && so that the stream is closed even after a short write.
    written = fclose(fp) == 0 && written;
    if (!written) {
        fprintf(stderr, "写入文件失败 %s: %s\n", path, strerror(errno));
        unlink(path);
        return;
    }
    my_zlog_debug("文件已下载到: %s\n", path);
}
}  // namespace

int create_directory_if_not_exists(const char* path) {
    char dir[kDirBufferSize];
    if (strlen(path) >= sizeof dir) {
        fprintf(stderr, "Directory path too long (at most %zu bytes): %s\n", sizeof dir - 1, path);
        return -1;
    }
    strcpy(dir, path);
    for (char* p = dir; *p != '\0'; ++p) {
        // For "/a/b/" the loop makes "/" and "/a/", skips the last slash, and leaves the whole
        // path to the final call.
        if (*p != '/' || p[1] == '\0') continue;
        // The prefix up to and including this slash.
        char kept = p[1];
        p[1] = '\0';
        int result = make_one_directory(dir);
        // Restored before the result is checked; otherwise the loop would stop at the cut.
        p[1] = kept;
        if (result != 0) return -1;
    }
    return make_one_directory(dir);
}

int download_file(const char* url, const char* dir, const char* filename) {
    // Everything is checked before anything is created or written.
    if (!is_plain_name(filename)) {
        my_zlog_error("download refused, not a plain file name: %s", filename);
        return 1;
    }
    if (strlen(dir) >= kDirBufferSize) {
        my_zlog_error("download refused, directory path longer than %zu bytes: %s", kDirBufferSize - 1, dir);
        return 1;
    }
    char filepath[kPathBufferSize];
    int len = snprintf(filepath, sizeof filepath, "%s/%s", dir, filename);
    // snprintf returns the length it needed, so 1024 or more means the path was cut.
    if (len < 0 || static_cast<size_t>(len) >= sizeof filepath) {
        my_zlog_error("download refused, target path longer than %zu bytes: %s/%s", kPathBufferSize - 1, dir, filename);
        return 1;
    }
    if (create_directory_if_not_exists(dir) == -1) return 1;
    if (file_exists(filepath)) {
        my_zlog_warn("文件已存在: %s\n跳过下载.\n", filepath);
        return 0;
    }

    // One byte up front keeps the body a valid empty string if no data arrives; an empty file is
    // then written.
    MemoryStruct chunk{static_cast<char*>(malloc(1)), 0};
    if (chunk.memory == nullptr) return 0;
    chunk.memory[0] = '\0';
    curl_global_init(CURL_GLOBAL_ALL);
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        free(chunk.memory);
        curl_global_cleanup();
        return 0;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteMemoryCallback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(&chunk));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "libcurl-agent/1.0");
    // Without this, the body of a redirect reply would be saved instead of its target.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    CURLcode res = curl_easy_perform(curl);
    if (res != CURLE_OK)
        fprintf(stderr, "curl_easy_perform() 失败: %s\n", curl_easy_strerror(res));
    else
        save_body(filepath, chunk);
    curl_easy_cleanup(curl);
    free(chunk.memory);
    curl_global_cleanup();
    return 0;
}

int remove_file(const char* path) {
    if (remove(path) == 0) return 1;
    my_zlog_warn("删除文件失败");
    return 0;
}

// A directory counts as existing too; a dangling symbolic link does not, since access follows
// links.
int file_exists(const char* path) { return access(path, F_OK) == 0 ? 1 : 0; }
