// SPDX-License-Identifier: Apache-2.0
/*
 * Host property store: the two calls of the platform's property service that vendor code uses,
 * over a store private to the process. A test or a tool sets a value before the code under test
 * reads it.
 */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// What libproperty exports: the library is built with -fvisibility=hidden and
// -fvisibility-inlines-hidden, and only these two calls are in its dynamic symbol table, as listed
// in property/libproperty.symbols.
#define PROPERTY_EXPORT __attribute__((visibility("default")))

// Longest value, with its terminating NUL.
#define PROPERTY_VALUE_MAX 92

// Copies the value of |key| (or |default_value| when the key is not set) into |value|, which must
// hold PROPERTY_VALUE_MAX bytes; the copy is cut to PROPERTY_VALUE_MAX - 1 characters and always
// NUL-terminated. Returns the copied length. With no value and a null default, |value| becomes ""
// and the result is 0.
PROPERTY_EXPORT int property_get(const char* key, char* value, const char* default_value);

// Sets |key| to |value|; an empty or null value removes the key. Returns 0, or -1 when the key is
// null or empty or the value does not fit in PROPERTY_VALUE_MAX bytes.
PROPERTY_EXPORT int property_set(const char* key, const char* value);

#ifdef __cplusplus
}
#endif
