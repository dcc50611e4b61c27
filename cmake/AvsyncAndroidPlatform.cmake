# SPDX-License-Identifier: Apache-2.0
# The Android platform libraries as Debian ships them: headers in /usr/include/android, libraries
# in the target's multiarch folder under android/, no pkg-config file. Defines the imported
# targets android::log and android::utils, which carry the headers' folder, and sets
# AVSYNC_ANDROID_FOUND and AVSYNC_ANDROID_LIB_DIR. Used by the build and by the installed
# package configuration alike.
set(AVSYNC_ANDROID_LIB_DIR /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android)
find_path(AVSYNC_ANDROID_INCLUDE_DIR log/log.h PATHS /usr/include/android NO_DEFAULT_PATH)
find_library(AVSYNC_ANDROID_LIBLOG NAMES log PATHS ${AVSYNC_ANDROID_LIB_DIR} NO_DEFAULT_PATH)
find_library(AVSYNC_ANDROID_LIBUTILS NAMES utils PATHS ${AVSYNC_ANDROID_LIB_DIR} NO_DEFAULT_PATH)

set(AVSYNC_ANDROID_FOUND FALSE)
if(AVSYNC_ANDROID_INCLUDE_DIR AND AVSYNC_ANDROID_LIBLOG AND AVSYNC_ANDROID_LIBUTILS)
    set(AVSYNC_ANDROID_FOUND TRUE)
    foreach(lib log utils)
        if(NOT TARGET android::${lib})
            string(TOUPPER ${lib} upper)
            add_library(android::${lib} SHARED IMPORTED)
            set_target_properties(android::${lib} PROPERTIES
                                  IMPORTED_LOCATION ${AVSYNC_ANDROID_LIB${upper}})
            # As system headers: searched after the project's own, so the property layer's
            # cutils/properties.h is the one found.
            target_include_directories(android::${lib} SYSTEM INTERFACE
                                       ${AVSYNC_ANDROID_INCLUDE_DIR})
        endif()
    endforeach()
endif()
