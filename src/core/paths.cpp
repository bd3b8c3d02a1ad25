// CONTROLLER_ROOT prefixing of the fixed paths.
#include "core/paths.h"

#include <cstdlib>

// Reads the prefix once and strips trailing slashes, so /tmp/t/ gives /tmp/t/home/orangepi and so
// on, without a double slash.
const std::string& controller_root() {
    static const std::string root = [] {
        const char* env = std::getenv("CONTROLLER_ROOT");
        std::string r = env ? env : "";
        while (r.size() > 1 && r.back() == '/') r.pop_back();
        return r;
    }();
    return root;
}

std::string rooted(const char* fixed_path) { return controller_root() + fixed_path; }
