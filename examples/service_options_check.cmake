# SPDX-License-Identifier: Apache-2.0
# The example service's options: a value that is not whole text, out of its range or of the wrong
# kind is refused with exit status 2, naming the option, before any modem is looked for.
# Called by CTest as: cmake -DSERVICE=... [-DEMULATOR=...] -P service_options_check.cmake
cmake_minimum_required(VERSION 3.16)  # empty list elements are kept
set(faults "")
foreach(case "--seconds;1e10;--seconds takes a number from 0.001 to 1e+07"
        "--threads;100000;--threads takes a whole number from 1 to 64"
        "--threads;2.5;--threads takes a whole number"
        "--rate;0;--rate takes a number from 1"
        "--seconds;3s;--seconds takes a number"
        "--speed;1;unknown option '--speed'"
        "--seconds;;--seconds takes a number")
    list(GET case 0 option)
    list(GET case 1 value)
    list(GET case 2 says)
    execute_process(COMMAND ${EMULATOR} ${SERVICE} ${option} "${value}" RESULT_VARIABLE status
                    OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 10)
    string(FIND "${err}" "${says}" at)
    if(NOT status EQUAL 2 OR at LESS 0 OR NOT out STREQUAL "")
        string(APPEND faults "${option} '${value}': status ${status}, '${out}', '${err}'\n")
    endif()
endforeach()
execute_process(COMMAND ${EMULATOR} ${SERVICE} --help RESULT_VARIABLE status OUTPUT_VARIABLE out)
if(NOT status EQUAL 0 OR NOT out MATCHES "--threads=N" OR NOT out MATCHES "1 to 64")
    string(APPEND faults "--help: status ${status}, '${out}'\n")
endif()
if(faults)
    message(FATAL_ERROR "the example service took a bad value:\n${faults}")
endif()
