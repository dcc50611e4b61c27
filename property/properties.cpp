// SPDX-License-Identifier: Apache-2.0
#include <cutils/properties.h>

#include <string.h>

#include <map>
#include <mutex>
#include <string>

namespace {

// Held until property_get has copied the value out, because a concurrent property_set could free
// the string behind c_str().
std::mutex gLock;

std::map<std::string, std::string>& store() {
    static auto* values = new std::map<std::string, std::string>();  // outlives every caller
    return *values;
}

int copyOut(char* value, const char* from) {
    // Stops at 91 characters to leave room for the NUL, so a 200-character default returns 91.
    size_t len = strnlen(from, PROPERTY_VALUE_MAX - 1);
    memcpy(value, from, len);
    value[len] = '\0';
    return static_cast<int>(len);
}

}  // namespace

extern "C" int property_get(const char* key, char* value, const char* default_value) {
    std::lock_guard<std::mutex> guard(gLock);
    // A null key must not reach find(), which would build a std::string from it.
    auto it = key ? store().find(key) : store().end();
    if (it != store().end()) return copyOut(value, it->second.c_str());
    return copyOut(value, default_value ? default_value : "");
}

extern "C" int property_set(const char* key, const char* value) {
    if (key == nullptr || key[0] == '\0') return -1;
    // 91 characters fit; 92 are refused and the old value stays.
    if (value != nullptr && strlen(value) >= PROPERTY_VALUE_MAX) return -1;
    std::lock_guard<std::mutex> guard(gLock);
    if (value == nullptr || value[0] == '\0') {
        // Removing an unset key still returns 0.
        store().erase(key);
    } else {
        store()[key] = value;
    }
    return 0;
}
