// Downloading one file over HTTP into a directory, and deleting a file.
#pragma once

// 1 when the request is refused (file name not a plain name, a path too long) or the directory
// cannot be created; 0 otherwise (downloaded, skipped because present, or the transfer failed).
int download_file(const char* url, const char* dir, const char* filename);
// 1 when the file (or empty directory) was removed, else 0.
int remove_file(const char* path);
// 1 when the path exists, else 0.
int file_exists(const char* path);
// Creates every missing directory of the path with mode 0755, top down: 0, or -1.
int create_directory_if_not_exists(const char* path);
