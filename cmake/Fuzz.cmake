# Fuzz harnesses of the parsers of outside bytes.
#
#   quorvel_add_fuzzer(<name> SOURCES <files...> LIBS <libs...>)
#
# declares the target <name>_fuzz from <area>/fuzz/<name>_fuzz.cpp (a libFuzzer
# entry point, LLVMFuzzerTestOneInput) with its seed corpus in
# <area>/fuzz/<name>_corpus/, and a CTest of the same name labelled "fuzz" and
# "hardening".
#
# With QUORVEL_FUZZ=ON (clang only: the "fuzz" preset) the target is a libFuzzer
# program under ASan+UBSan and its test fuzzes for QUORVEL_FUZZ_SECONDS; setting
# QUORVEL_FUZZ_STRESS=1 in the environment makes it run for 10 minutes instead
# (or QUORVEL_FUZZ_STRESS=<seconds>). Without it, the same harness is linked to a
# small replay driver and its test runs every corpus input once, so a kept crash
# input stays a regression test in the ordinary build.

set(QUORVEL_FUZZ_SECONDS 15 CACHE STRING "Seconds each fuzz test runs in CI")

if(QUORVEL_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "QUORVEL_FUZZ needs clang (configure with --preset fuzz)")
endif()

set(QUORVEL_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR}/fuzz)
if(NOT TARGET quorvel_fuzz_replay)
  add_library(quorvel_fuzz_replay STATIC ${QUORVEL_FUZZ_DIR}/replay_main.cpp)
  quorvel_target_settings(quorvel_fuzz_replay)
endif()

function(quorvel_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SOURCES)
    message(FATAL_ERROR "quorvel_add_fuzzer(${name}): SOURCES is required")
  endif()
  set(target ${name}_fuzz)
  # The corpus lies beside the harness: <area>/fuzz/<name>_corpus.
  list(GET F_SOURCES 0 first)
  get_filename_component(first ${first} ABSOLUTE)
  get_filename_component(fuzzdir ${first} DIRECTORY)
  set(corpus ${fuzzdir}/${name}_corpus)
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "quorvel_add_fuzzer(${name}): seed corpus ${corpus} is missing")
  endif()
  add_executable(${target} ${F_SOURCES})
  quorvel_target_settings(${target})
  target_link_libraries(${target} PRIVATE ${F_LIBS})
  if(QUORVEL_FUZZ)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    # New inputs go to a corpus in the build tree; the seeds stay as committed.
    add_test(NAME ${target}
      COMMAND ${QUORVEL_FUZZ_DIR}/run-fuzzer.sh $<TARGET_FILE:${target}> ${corpus}
              ${CMAKE_CURRENT_BINARY_DIR}/${name}_found ${QUORVEL_FUZZ_SECONDS})
    set_tests_properties(${target} PROPERTIES TIMEOUT 1200)
  else()
    target_link_libraries(${target} PRIVATE quorvel_fuzz_replay)
    add_test(NAME ${target} COMMAND ${target} ${corpus})
  endif()
  set_tests_properties(${target} PROPERTIES LABELS "fuzz;hardening")
  quorvel_test_folder()
endfunction()
