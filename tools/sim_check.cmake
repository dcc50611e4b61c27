# SPDX-License-Identifier: Apache-2.0
# Runs a short simulator session and checks that it passes and that its summary hangs together.
# Called by CTest as: cmake -DSIM=... -DMODE=... -DOUT=... -DJSON=... [-DPLOT=ON] [-DEMULATOR=...]
# -P sim_check.cmake; EMULATOR is a cross toolchain's emulator, which runs SIM. JSON is the file the
# session's JSON goes to, kept after the check.
include(${CMAKE_CURRENT_LIST_DIR}/sim_session.cmake)
set(duration 2)
set(interval 20)
set(bound 200000)  # us: generous, for a loaded machine; the summary's own figures are checked
set(csv ${OUT}/${MODE}.csv)
set(png ${OUT}/${MODE}.png)
file(MAKE_DIRECTORY ${OUT})
set(ENV{TMPDIR} ${OUT})  # the emulated devices' folder, should a session die and leave it
get_filename_component(jsonDir ${JSON} DIRECTORY)
file(MAKE_DIRECTORY ${jsonDir})
file(REMOVE ${csv} ${png} ${JSON})
set(args --mode=${MODE} --duration=${duration} --interval=${interval} --rate=500 --threads=2
    --reset-at=1 --bound=${bound} --csv=${csv} --json=${JSON})
if(PLOT)
    list(APPEND args --plot=${png})
endif()
run_sim_session(args)

function(figure name var)
    if(NOT out MATCHES "\n${name} +([-0-9.]+)")
        message(FATAL_ERROR "no figure '${name}' in the summary")
    endif()
    set(${var} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()
figure("reports sent" reports)
figure("resets sent" resets)
figure("replies received" replies)
figure("reports lost" lost)
figure("queries" queries)
# A row of figures: p50, p90, p99, max and the number of samples.
function(spread label prefix)
    if(NOT out MATCHES "\n${label}[^\n]*, us +([0-9.]+) +([0-9.]+) +([0-9.]+) +([0-9.]+) +([0-9]+)\n")
        message(FATAL_ERROR "no row '${label}' in the summary")
    endif()
    set(${prefix}_p50 ${CMAKE_MATCH_1} PARENT_SCOPE)
    set(${prefix}_p90 ${CMAKE_MATCH_2} PARENT_SCOPE)
    set(${prefix}_p99 ${CMAKE_MATCH_3} PARENT_SCOPE)
    set(${prefix}_max ${CMAKE_MATCH_4} PARENT_SCOPE)
    set(${prefix}_n ${CMAKE_MATCH_5} PARENT_SCOPE)
endfunction()
spread("latest query error" error)
spread("steady query error" steady)
spread("limit" limit)
spread("report to the reply's clock" handling)
set(p50 ${error_p50})
set(p90 ${error_p90})
set(p99 ${error_p99})
set(max ${error_max})
foreach(query latest steady)
    if(NOT out MATCHES "\n  ${query} error / limit +([0-9.]+) +([0-9.]+) +([0-9.]+) +([0-9.]+)\n")
        message(FATAL_ERROR "no ratio of the ${query} query to the limit in the summary")
    endif()
    if(NOT out MATCHES "\n  samples at or above \\(${query}/limit\\)[^\n]* ([0-9]+)/([0-9]+)\n")
        message(FATAL_ERROR "no count of the samples behind the ${query} query's percentiles")
    endif()
endforeach()
pair("backward steps seen by any thread" latestBack steadyBack)
pair("queries answered 0" zeros steadyZeros)
pair("left out: bracket over 20 us" latestWide steadyWide)

# One report a tick, but the tick that carries the reset; each answered once.
math(EXPR ticks "(${duration} * 1000 + ${interval} - 1) / ${interval}")
math(EXPR expected "${ticks} - 1")
set(faults "")
if(NOT reports EQUAL expected OR NOT resets EQUAL 1)
    string(APPEND faults "reports ${reports} and resets ${resets}, not ${expected} and 1\n")
endif()
math(EXPR asked "${reports} + ${resets}")
if(NOT replies EQUAL asked OR NOT lost EQUAL 0)
    string(APPEND faults "${replies} replies, ${lost} lost, for ${asked} records\n")
endif()
if(queries LESS 100 OR NOT zeros LESS queries OR zeros LESS 1)
    string(APPEND faults "${queries} queries of which ${zeros} answered 0\n")
endif()
if(p50 GREATER p90 OR p90 GREATER p99 OR p99 GREATER max OR max GREATER bound OR p50 EQUAL 0)
    string(APPEND faults "error spread ${p50} ${p90} ${p99} ${max} out of order or bound\n")
endif()
if(steady_p50 GREATER steady_p99 OR steady_p99 GREATER steady_max OR steady_max GREATER bound
   OR steady_p50 EQUAL 0)
    string(APPEND faults "steady error spread ${steady_p50} ${steady_p99} ${steady_max} out of "
                         "order or bound\n")
endif()
# The steady query never goes back; both are asked together, so both wait for the first report.
if(NOT steadyBack EQUAL 0 OR NOT steadyZeros EQUAL zeros)
    string(APPEND faults "steady query: ${steadyBack} backward steps, ${steadyZeros} answers of 0 "
                         "(the latest ${zeros})\n")
endif()
# Every query answered with a time is a sample of the error; the echo takes one probe a tick; each
# report's reply carries its clock, but for a reply sent in the last 1.17 ms of a second, whose
# fraction saturates and so gives no exact clock: about one reply in 850, so a session this short
# leaves out none, one, or seldom two.
math(EXPR answered "${queries} - ${zeros} - ${latestWide}")
math(EXPR steadyAnswered "${queries} - ${steadyZeros} - ${steadyWide}")
math(EXPR unclocked "${reports} - ${handling_n}")
if(NOT error_n EQUAL answered OR NOT steady_n EQUAL steadyAnswered OR NOT limit_n EQUAL ticks OR
   unclocked LESS 0 OR unclocked GREATER 2)
    string(APPEND faults "samples: error ${error_n} of ${answered} answered queries (steady "
                         "${steady_n} of ${steadyAnswered}), limit "
                         "${limit_n} of ${ticks} ticks, reply clocks ${handling_n} of ${reports}\n")
endif()
if(limit_p50 EQUAL 0 OR limit_p50 GREATER limit_p99)
    string(APPEND faults "limit ${limit_p50} ${limit_p99} out of order\n")
endif()

# The CSV holds every query with both answers, the answers of 0 among them (which have no error).
file(STRINGS ${csv} rows)
list(LENGTH rows lines)
math(EXPR lines "${lines} - 1")
set(zeroRows 0)
set(steadyZeroRows 0)
set(number "[-0-9.]+")
foreach(row IN LISTS rows)
    if(row MATCHES "^${number},[0-9]+,0,${number},,${number},")
        math(EXPR zeroRows "${zeroRows} + 1")
    endif()
    if(row MATCHES ",0,${number},,${number}$")
        math(EXPR steadyZeroRows "${steadyZeroRows} + 1")
    endif()
endforeach()
if(NOT lines EQUAL queries OR NOT zeroRows EQUAL zeros OR NOT steadyZeroRows EQUAL steadyZeros)
    string(APPEND faults "CSV: ${lines} rows, ${zeroRows} and ${steadyZeroRows} of 0, for "
                         "${queries}, ${zeros} and ${steadyZeros}\n")
endif()
# The JSON holds the summary's figures, and the options the session ran with.
check_json(${JSON})
file(READ ${JSON} json)
string(JSON mode GET "${json}" options mode)
string(JSON durationOption GET "${json}" options duration)
string(JSON threads GET "${json}" options threads)
string(JSON csvOption GET "${json}" options csv)
if(NOT mode STREQUAL MODE OR NOT durationOption EQUAL duration OR NOT threads EQUAL 2 OR
   NOT csvOption STREQUAL csv)
    string(APPEND faults "JSON options: ${mode} ${durationOption} s ${threads} threads, CSV "
                         "'${csvOption}'\n")
endif()
if(PLOT)
    file(READ ${png} magic LIMIT 4 HEX)
    if(NOT magic STREQUAL "89504e47")
        string(APPEND faults "no PNG plot\n")
    endif()
endif()

# A destination that cannot be written is refused before the session starts.
execute_process(COMMAND ${SIM} --mode=${MODE} --csv=${OUT}/no/such/folder/q.csv
                RESULT_VARIABLE status OUTPUT_VARIABLE refusedOut ERROR_VARIABLE refusedErr)
if(NOT status EQUAL 3 OR NOT refusedErr MATCHES "cannot write .*q.csv: No such file"
   OR NOT refusedOut STREQUAL "")
    string(APPEND faults "unwritable CSV: status ${status}, '${refusedOut}', '${refusedErr}'\n")
endif()

# An output that fails after the session starts is exit 3 with the failed write's own errno: a
# full device takes the open and refuses the writes.
set(full --mode=${MODE} --duration=0.3 --rate=200)
set(outputs "--csv=/dev/full" "--json=/dev/full")
if(PLOT)
    list(APPEND outputs "--plot=/dev/full")
endif()
foreach(output IN LISTS outputs)
    execute_process(COMMAND ${EMULATOR} ${SIM} ${full} ${output} RESULT_VARIABLE status
                    OUTPUT_VARIABLE fullOut ERROR_VARIABLE fullErr)
    if(NOT status EQUAL 3 OR NOT fullErr MATCHES "cannot write /dev/full: No space left on device"
       OR fullOut MATCHES "wrote /dev/full")
        string(APPEND faults "${output}: status ${status}, '${fullErr}'\n")
    endif()
endforeach()
execute_process(COMMAND ${EMULATOR} ${SIM} ${full} RESULT_VARIABLE status OUTPUT_FILE /dev/full
                ERROR_VARIABLE fullErr)
if(NOT status EQUAL 3 OR
   NOT fullErr MATCHES "cannot write the summary to standard output: No space left on device")
    string(APPEND faults "summary to /dev/full: status ${status}, '${fullErr}'\n")
endif()
# One file for two outputs, and a dependent option without its parent, are usage errors.
foreach(usage "--csv=${OUT}/same.csv;--plot=${OUT}/./same.csv"
        "--csv=${OUT}/same.csv;--json=${OUT}/same.csv" "--step-us=-50000"
        "--gap-for=1" "--refuse-for=1" "--stall-for=150" "--step-at=1;--step-us=5;--step-at=2")
    execute_process(COMMAND ${EMULATOR} ${SIM} ${usage} RESULT_VARIABLE status
                    OUTPUT_VARIABLE usageOut ERROR_VARIABLE usageErr)
    if(NOT status EQUAL 2 OR NOT usageOut STREQUAL "" OR EXISTS ${OUT}/same.csv)
        string(APPEND faults "'${usage}': status ${status}, '${usageErr}'\n")
    endif()
endforeach()
if(faults)
    message(FATAL_ERROR "the summary does not hang together:\n${faults}")
endif()
