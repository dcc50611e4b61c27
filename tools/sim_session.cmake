# SPDX-License-Identifier: Apache-2.0
# What the simulator's CTest checks share: running a session, reading its summary's side-by-side
# block, and checking its JSON against its summary.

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

# The summary's rows and the keys of the JSON's summary that hold their cells, in the order of the
# cells: "-" for a cell with no key of its own, "a/b" for a cell of two counts.
# A row of p50, p90, p99, max and samples: the keys "|name|_p50_us" to "|name|_samples".
function(spread_keys name var)
    set(${var} "${name}_p50_us ${name}_p90_us ${name}_p99_us ${name}_max_us ${name}_samples"
        PARENT_SCOPE)
endfunction()
set(sim_json_rows)
foreach(query latest steady)
    spread_keys(${query} keys)
    set(ratios "")
    set(counts "")
    foreach(column p50 p90 p99 max)
        string(APPEND ratios " ${query}_over_limit_${column}")
        string(APPEND counts
               " ${query}_samples_at_or_above_${column}/limit_samples_at_or_above_${column}")
    endforeach()
    string(STRIP "${ratios}" ratios)
    string(STRIP "${counts}" counts)
    list(APPEND sim_json_rows "${query} query error |answer - truth|, us=${keys}"
         "  ${query} error / limit=${ratios}" "  samples at or above (${query}/limit)=${counts}")
endforeach()
foreach(spread "limit: one way + log lines, us=limit" "  one way: report to the echo's read=one_way"
        "  log lines before the reply=log_lines" "reply latency, us=reply_latency"
        "report to the reply's clock, us=report_to_reply_clock")
    string(REGEX REPLACE "=.*" "" label "${spread}")
    string(REGEX REPLACE ".*=" "" name "${spread}")
    spread_keys(${name} keys)
    list(APPEND sim_json_rows "${label}=${keys}")
endforeach()
foreach(pair "mean error (answer - truth), us=mean_error_us"
        "backward steps seen by any thread=backward_steps"
        "  largest backward step, us=largest_backward_step_us"
        "  expected at a reset/restart=expected_backward_steps"
        "largest rate deviation over 100 ms, ppm=largest_rate_deviation_ppm"
        "p99 error, the second after a stall, us=after_stall_p99_us"
        "max error from 1 s after the last step=after_last_step_max_us"
        "largest ahead (answer - truth), us=largest_ahead_us"
        "max error from 1 s after the last stall=after_last_stall_max_us"
        "max error from 5 s after the late host=after_late_max_us"
        "  largest ahead there, us=after_late_largest_ahead_us"
        "error at the gap's end, us=gap_end_error_us" "queries=queries"
        "queries answered 0=queries_answered_0"
        "left out: bracket over 20 us=left_out_wide_bracket")
    string(REGEX REPLACE "=.*" "" label "${pair}")
    string(REGEX REPLACE ".*=" "" name "${pair}")
    list(APPEND sim_json_rows "${label}=latest_${name} steady_${name}")
endforeach()
list(APPEND sim_json_rows
     "fastest one way: the steady limit, us=fastest_one_way_us"
     "  steady p50 / fastest one way=steady_p50_over_fastest_one_way"
     "lock held by the host (stalls)=stalls - - longest_stall_ms" "reports sent=reports_sent"
     "resets sent=resets_sent" "replies received=replies_received"
     "steady clock restarts (health report)=steady_clock_restarts"
     "steady clock rate (health report), ppm=steady_clock_rate_ppm"
     "reports late (host catching up)=late_reports" "wild records sent=wild_records_sent"
     "health reports written=health_reports_written" "  the slowest=slowest_health_report_ms"
     "reports lost=reports_lost" "object destroyed in=object_destroyed_ms"
     "reports sent before the last reply=reports_sent_before_the_last_reply"
     "replies to no report=replies_to_no_report"
     "replies timed outside their report=replies_timed_outside_their_report"
     "records of another type=records_of_another_type")

# The cells of the summary's row |label| in |var|, empty when the summary has no such row.
function(summary_cells label var)
    set(${var} "" PARENT_SCOPE)
    string(FIND "${out}" "\n${label} " at)
    if(at LESS 0)
        return()
    endif()
    string(LENGTH "\n${label}" skip)
    math(EXPR at "${at} + ${skip}")
    string(SUBSTRING "${out}" ${at} -1 rest)
    string(FIND "${rest}" "\n" end)
    string(SUBSTRING "${rest}" 0 ${end} line)
    string(REPLACE "," " " line "${line}")
    string(STRIP "${line}" line)
    string(REGEX REPLACE " +" ";" line "${line}")
    set(${var} "${line}" PARENT_SCOPE)
endfunction()

# Whether the JSON value at |key| of the summary is the summary's |cell|: null for "-", else the
# same number; appends to |faults| when not.
function(json_cell json key cell)
    string(JSON type ERROR_VARIABLE missing TYPE "${json}" summary ${key})
    if(missing)
        set(faults "${faults}JSON: no ${key} for the summary's '${cell}'\n" PARENT_SCOPE)
        return()
    endif()
    if(cell STREQUAL "-")
        if(NOT type STREQUAL "NULL")
            set(faults "${faults}JSON: ${key} is ${type}, the summary shows '-'\n" PARENT_SCOPE)
        endif()
        return()
    endif()
    string(JSON value GET "${json}" summary ${key})
    if(NOT type STREQUAL "NUMBER" OR NOT cell MATCHES "^[-+]?[0-9.]+$" OR NOT cell EQUAL value)
        set(faults "${faults}JSON: ${key} is ${type} ${value}, the summary shows '${cell}'\n"
            PARENT_SCOPE)
    endif()
endfunction()

# Checks the session's JSON file |path| against its summary in |out|, and |status|, the
# simulator's exit status: the version, the file's own name among the options, the verdict, and
# each figure of the summary as its key holds it. A row the summary leaves out has its keys
# absent, null or 0. Appends to |faults|.
function(check_json path)
    if(NOT EXISTS "${path}")
        set(faults "${faults}no JSON file ${path}\n" PARENT_SCOPE)
        return()
    endif()
    file(READ "${path}" json)
    string(JSON version ERROR_VARIABLE why GET "${json}" version)
    if(why)
        set(faults "${faults}JSON of ${path} does not parse: ${why}\n" PARENT_SCOPE)
        return()
    endif()
    execute_process(COMMAND ${EMULATOR} ${SIM} --version OUTPUT_VARIABLE versionText)
    if(NOT versionText STREQUAL "avsync_sim (libavsync) ${version}\n")
        string(APPEND faults "JSON: version '${version}', --version says '${versionText}'\n")
    endif()
    string(JSON named GET "${json}" options json)
    string(JSON pass GET "${json}" pass)
    string(JSON verdict GET "${json}" verdict)
    string(FIND "${out}" "\n${verdict}\n" at)
    if(NOT named STREQUAL path OR at LESS 0)
        string(APPEND faults "JSON: named '${named}', verdict '${verdict}' not in the summary\n")
    endif()
    if((status EQUAL 0) AND NOT pass OR (NOT status EQUAL 0) AND pass)
        string(APPEND faults "JSON: pass ${pass} for exit status ${status}\n")
    endif()
    foreach(row IN LISTS sim_json_rows)
        string(REGEX REPLACE "=[^=]*$" "" label "${row}")
        string(REGEX REPLACE "^.*=" "" keys "${row}")
        string(REPLACE " " ";" keys "${keys}")
        summary_cells("${label}" cells)
        set(index 0)
        foreach(key IN LISTS keys)
            if(cells)
                list(GET cells ${index} cell)
                if(key MATCHES "^(.+)/(.+)$")  # two counts, "a/b"
                    set(firstKey ${CMAKE_MATCH_1})
                    set(secondKey ${CMAKE_MATCH_2})
                    string(REGEX MATCH "^[^/]*" first "${cell}")
                    string(REGEX REPLACE "^[^/]*/" "" second "${cell}")
                    json_cell("${json}" ${firstKey} "${first}")
                    json_cell("${json}" ${secondKey} "${second}")
                elseif(NOT key STREQUAL "-")
                    json_cell("${json}" ${key} "${cell}")
                endif()
            elseif(NOT key STREQUAL "-")
                string(JSON value ERROR_VARIABLE missing GET "${json}" summary ${key})
                if(NOT missing AND NOT value STREQUAL "" AND NOT value EQUAL 0)
                    string(APPEND faults "JSON: ${key} is ${value}, the summary has no "
                                         "'${label}'\n")
                endif()
            endif()
            math(EXPR index "${index} + 1")
        endforeach()
    endforeach()
    # The settle rows, one an event in each query's list: "-" without samples, "never" for a
    # stretch that did not settle.
    set(column 0)
    foreach(query latest steady)
        string(JSON events ERROR_VARIABLE missing LENGTH "${json}" summary ${query}_settle)
        if(missing OR events EQUAL 0)
            math(EXPR column "${column} + 1")
            continue()
        endif()
        math(EXPR last "${events} - 1")
        foreach(e RANGE ${last})
            string(JSON after GET "${json}" summary ${query}_settle ${e} after)
            string(JSON samples GET "${json}" summary ${query}_settle ${e} samples)
            string(JSON settled GET "${json}" summary ${query}_settle ${e} settled)
            string(JSON ms GET "${json}" summary ${query}_settle ${e} settled_ms)
            summary_cells("settle after ${after}, ms" cells)
            list(LENGTH cells n)
            if(NOT n EQUAL 2)
                string(APPEND faults "JSON: settle after '${after}' is no row of the summary\n")
                continue()
            endif()
            list(GET cells ${column} cell)
            if(cell STREQUAL "-")
                set(shown OFF OFF "")
            elseif(cell STREQUAL "never")
                set(shown ON OFF "")
            else()
                set(shown ON ON ${cell})
            endif()
            list(GET shown 0 wantSamples)
            list(GET shown 1 wantSettled)
            if(NOT samples STREQUAL wantSamples OR NOT settled STREQUAL wantSettled OR
               (settled AND NOT ms EQUAL cell) OR (NOT settled AND NOT ms STREQUAL ""))
                string(APPEND faults "JSON: ${query} settle after ${after}: ${samples} ${settled} "
                                     "${ms}, the summary shows '${cell}'\n")
            endif()
        endforeach()
        math(EXPR column "${column} + 1")
    endforeach()
    set(faults "${faults}" PARENT_SCOPE)
endfunction()
