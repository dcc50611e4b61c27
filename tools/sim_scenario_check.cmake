# SPDX-License-Identifier: Apache-2.0
# Runs a short thin-modem session with the modem's jitter, a gap of reports, a step of its clock
# back by 200 ms (which the steady clock follows by slowing down, without a restart), host load
# and the health report, and checks that the scenario took place as asked and that the steady
# query never went back; then a stall of the library's lock and two steps of the modem's clock,
# where only what the library promises is asserted: no backward step, no restart. Called by CTest
# as: cmake -DSIM=... -DOUT=... -DARTIFACTS=... [-DEMULATOR=...] -P sim_scenario_check.cmake; each
# session's JSON is checked against its summary and kept in ARTIFACTS.
include(${CMAKE_CURRENT_LIST_DIR}/sim_session.cmake)
set(duration 3)
set(interval 20)
set(gapAt 1)
set(gapForMs 500)
set(bound 300000)  # us: a query between the step and the report that carries it is 200 ms off
file(MAKE_DIRECTORY ${OUT} ${ARTIFACTS})
set(ENV{TMPDIR} ${OUT})
set(json ${ARTIFACTS}/sim_session_scenarios.json)
file(REMOVE ${json} ${ARTIFACTS}/sim_session_stall.json ${ARTIFACTS}/sim_session_steps.json
            ${ARTIFACTS}/sim_session_late.json)
set(args --thin --duration=${duration} --interval=${interval} --rate=500 --threads=2
    --jitter=500 --gap-at=${gapAt} --gap-for=${gapForMs}e-3 --step-at=2 --step-us=-200000 --load=2
    --dump --bound=${bound} --log-level=warn --json=${json})
run_sim_session(args)

set(faults "")
check_json(${json})
foreach(line "modem jitter: a random 0 to 500 us" "gap: no report from 1 s after the first one"
        "clock step: -200000 us at 2 s" "host load: 2 busy threads")
    string(FIND "${out}" "\n${line}" at)
    if(at LESS 0)
        string(APPEND faults "no header line '${line}'\n")
    endif()
endforeach()

# Every tick sends a report but those in the gap.
if(NOT out MATCHES "\nreports sent +([0-9]+)\n")
    message(FATAL_ERROR "no count of the reports sent")
endif()
set(reports ${CMAKE_MATCH_1})
math(EXPR expected "${duration} * 1000 / ${interval} - ${gapForMs} / ${interval}")
if(NOT reports EQUAL expected)
    string(APPEND faults "${reports} reports sent, not ${expected}: the gap did not hold\n")
endif()

pair("backward steps seen by any thread" latestBack steadyBack)
pair("  expected at a reset/restart" latestExpected steadyExpected)
pair("error at the gap's end, us" latestGapEnd steadyGapEnd)
pair("settle after the clock step, ms" latestSettle steadySettle)
# The clock went back by 200 ms: the latest query steps back with it, the steady one slows down.
if(NOT steadyBack EQUAL 0 OR latestExpected LESS 1 OR NOT steadyExpected EQUAL 0)
    string(APPEND faults "backward steps: steady ${steadyBack}; expected at the step: latest "
                         "${latestExpected}, steady ${steadyExpected}\n")
endif()
if(NOT steadyGapEnd MATCHES "^[0-9.]+$" OR steadyGapEnd GREATER bound)
    string(APPEND faults "steady error at the gap's end: '${steadyGapEnd}'\n")
endif()
# The stretch after the step is a second long, too short for its final p50 to be final: a settle
# time or "never" shows that the steady query answered in it; "-" that it did not.
if(NOT steadySettle MATCHES "^([0-9]+|never)$")
    string(APPEND faults "steady settle after the step: '${steadySettle}'\n")
endif()

# The health report comes before the summary, with the step followed back and no restart, of
# which the library would say so.
string(FIND "${out}" "\nhealth report:\nVTAVSync:\n" dumpAt)
string(FIND "${out}" "latest query error" summaryAt)
if(dumpAt LESS 0 OR dumpAt GREATER summaryAt)
    string(APPEND faults "no health report before the summary\n")
endif()
if(NOT out MATCHES "\n  reports: dl_time=${reports} reset=0 " OR
   NOT out MATCHES "\n  steady clock: known\n" OR NOT out MATCHES "\n    restarts: 0 " OR
   NOT out MATCHES "\n    steps followed: forward [0-9]+ back [1-9][0-9]*  backlogs: [0-9]+\n")
    string(APPEND faults "the health report does not show the session\n")
endif()
string(REGEX MATCHALL "steady clock restarted" restarts "${err}")
list(LENGTH restarts restartLines)
if(NOT restartLines EQUAL 0)
    string(APPEND faults "${restartLines} restart lines in the library's log, not 0\n")
endif()

# The host holds the library's lock for 150 ms, as a downlink thread that is not scheduled: the
# reports queue meanwhile. Every one is answered, and the steady query never goes back nor
# restarts: the queued reports are late, not a step of the modem's clock. The hold is timed from
# the moment the host has the lock, and lasts as asked from then on; a loaded host may hold it
# longer.
set(args --thin --duration=3 --interval=${interval} --rate=500 --threads=2 --stall-at=1.5
    --stall-for=150 --bound=${bound} --dump --log-level=warn
    --json=${ARTIFACTS}/sim_session_stall.json)
run_sim_session(args)
check_json(${ARTIFACTS}/sim_session_stall.json)
if(NOT out MATCHES "\nstall: the host holds g_lockAVsync for 150 ms at 1.5 s" OR
   NOT out MATCHES "\nlock held by the host \\(stalls\\) +1, the longest (1[5-9][0-9]|[2-9][0-9][0-9])\\.[0-9] ms")
    string(APPEND faults "the stall did not take place as asked\n")
endif()
pair("backward steps seen by any thread" latestBack steadyBack)
if(NOT steadyBack EQUAL 0)
    string(APPEND faults "the steady query went back ${steadyBack} times in the stall\n")
endif()
string(REGEX MATCHALL "steady clock restarted" restarts "${err}")
list(LENGTH restarts restartLines)
if(NOT restartLines EQUAL 0 OR NOT out MATCHES "\n    restarts: 0 ")
    string(APPEND faults "the stall restarted the steady clock (${restartLines} lines)\n")
endif()

# Two steps of the modem's clock, back 10 ms and forward 20 ms, each slewed: the steady query
# never goes back, and each step gets its own settle row.
set(args --thin --duration=3 --interval=${interval} --rate=500 --threads=2 --step-at=1
    --step-us=-10000 --step-at=2 --step-us=20000 --bound=${bound}
    --json=${ARTIFACTS}/sim_session_steps.json)
run_sim_session(args)
check_json(${ARTIFACTS}/sim_session_steps.json)
foreach(line "clock step: -10000 us at 1 s" "clock step: +20000 us at 2 s")
    string(FIND "${out}" "\n${line}" at)
    if(at LESS 0)
        string(APPEND faults "no header line '${line}'\n")
    endif()
endforeach()
pair("backward steps seen by any thread" latestBack steadyBack)
pair("settle after the clock step 2, ms" latestSettle steadySettle)
if(NOT steadyBack EQUAL 0)
    string(APPEND faults "the steady query went back ${steadyBack} times over two steps\n")
endif()

# A host that catches up for half a second (each report late by 6 ms falling to 2 ms, plus up to
# 1 ms) and three wild records, of both kinds: every record is answered, the late ones as late
# as asked, and the seed is the session's. What the steady clock makes of them is not asserted
# here, so the session may pass or fail its verdict; it must run.
execute_process(COMMAND ${EMULATOR} ${SIM} --thin --duration=3 --interval=${interval} --rate=500
                --late-at=1 --late-for=0.5 --late-ms=6:2 --wild-every=0.9
                --wild=both --seed=5 --bound=1e12 --dump --log-level=silent
                --json=${ARTIFACTS}/sim_session_late.json
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}")
if(NOT status EQUAL 0 AND NOT status EQUAL 1)
    message(FATAL_ERROR "avsync_sim exited with ${status}:\n${err}")
endif()
check_json(${ARTIFACTS}/sim_session_late.json)
foreach(line "late host: from 1 s after the first report for 0.5 s, each report late by 6 ms "
        "wild records: one every 0.9 s after its report, its fraction 0xFFFFFFFF and its second"
        "seed: 5")
    string(FIND "${out}" "\n${line}" at)
    if(at LESS 0)
        string(APPEND faults "no header line '${line}'\n")
    endif()
endforeach()
file(READ ${ARTIFACTS}/sim_session_late.json json)
string(JSON seed GET "${json}" options seed)
string(JSON lateFrom GET "${json}" options late-ms 0)
string(JSON lateTo GET "${json}" options late-ms 1)
if(NOT seed EQUAL 5 OR NOT lateFrom EQUAL 6 OR NOT lateTo EQUAL 2)
    string(APPEND faults "JSON options: seed ${seed}, late-ms ${lateFrom}:${lateTo}\n")
endif()
# 25 ticks in the stretch; three wild records (at 0.9, 1.8 and 2.7 s) besides the 150 reports,
# each answered.
if(NOT out MATCHES "\nreports late \\(host catching up\\) +25\n" OR
   NOT out MATCHES "\nwild records sent +3\n" OR NOT out MATCHES "\nreports sent +153\n" OR
   NOT out MATCHES "\nreplies received +153\n" OR NOT out MATCHES "\n  reports: dl_time=153 ")
    string(APPEND faults "the late host and the wild records did not go as asked\n")
endif()
# The latest reply came at least the stretch's smallest share late.
summary_cells("reply latency, us" latency)
list(GET latency 3 latencyMax)
if(latencyMax LESS 2000)
    string(APPEND faults "the slowest reply came ${latencyMax} us after its report: none late\n")
endif()
if(faults)
    message(FATAL_ERROR "the scenario did not go as asked:\n${faults}")
endif()
