# SPDX-License-Identifier: Apache-2.0
# What the simulator's CTest checks share: running a session and reading its summary's
# side-by-side block.

# Runs SIM (through EMULATOR, a cross toolchain's emulator, when set) with |args| and sets |out|
# to its summary and |err| to its log; a session that fails ends the check with its log.
macro(run_sim_session args)
    execute_process(COMMAND ${EMULATOR} ${SIM} ${${args}} RESULT_VARIABLE status
                    OUTPUT_VARIABLE out ERROR_VARIABLE err)
    message("${out}")
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "avsync_sim exited with ${status}:\n${err}")
    endif()
endmacro()

# The side-by-side block's row |name|: its cell for each query (a figure, "-" or "never").
function(pair name latest steady)
    if(NOT out MATCHES "\n${name} +([-+0-9.a-z]+) +([-+0-9.a-z]+)\n")
        message(FATAL_ERROR "no figures '${name}' of both queries in the summary")
    endif()
    set(${latest} ${CMAKE_MATCH_1} PARENT_SCOPE)
    set(${steady} ${CMAKE_MATCH_2} PARENT_SCOPE)
endfunction()
