# Compile settings for our own code, and the helper that declares a test.

set(QUORVEL_WARNINGS -Wall -Wextra -Wpedantic $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local> -Wnon-virtual-dtor -Wno-missing-field-initializers)
if(QUORVEL_WERROR)
  list(APPEND QUORVEL_WARNINGS -Werror)
endif()

set(QUORVEL_SAN_FLAGS "")
if(QUORVEL_FUZZ)
  # Coverage for libFuzzer in all our code; only the harnesses link its driver.
  # clang 14's function check cannot lay out coroutine frames ("cannot represent a
  # difference across sections"), so it is left out.
  set(QUORVEL_SAN_FLAGS -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize=function
      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(QUORVEL_SANITIZE)
  # No vptr check: libstdc++'s out-of-line shared_ptr release emitted in our
  # objects is interposed into WebKit's JavaScriptCore, whose objects carry no
  # type info for it, so the check aborts on sound code (seen when WebDriver
  # drives the window).
  set(QUORVEL_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
elseif(QUORVEL_TSAN)
  set(QUORVEL_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  # Asio uses thread fences, which g++ 12 reports under -Wtsan.
  list(APPEND QUORVEL_WARNINGS -Wno-tsan)
endif()
if(QUORVEL_SAN_FLAGS)
  # Everything links with the runtime of the sanitizer, third-party code too.
  add_link_options(${QUORVEL_SAN_FLAGS})
endif()

# Our own targets: warnings and sanitizers.
function(quorvel_target_settings target)
  target_compile_options(${target} PRIVATE ${QUORVEL_WARNINGS} ${QUORVEL_SAN_FLAGS})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  if(QUORVEL_TEST_BUILD)
    target_compile_definitions(${target} PUBLIC QUORVEL_TEST_BUILD=1)
  endif()
endfunction()

# quorvel_test(NAME name SOURCES a.cpp ... LIBS lib ... LABELS unit common ...)
function(quorvel_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  quorvel_target_settings(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  quorvel_test_folder()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  if(T_TIMEOUT)
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  endif()
endfunction()

# quorvel_conformance_test(NAME name TARGET test LABELS ...): the *Conformance*
# suites of a test program as a test of their own, labelled conformance.
function(quorvel_conformance_test)
  cmake_parse_arguments(T "" "NAME;TARGET" "LABELS" ${ARGN})
  add_test(NAME ${T_NAME} COMMAND ${T_TARGET} --gtest_filter=*Conformance*)
  quorvel_test_folder()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "conformance;${T_LABELS}")
endfunction()

# quorvel_node_test(NAME name SCRIPT file.mjs ARGS ... LABELS ...): a Node check that CTest runs.
function(quorvel_node_test)
  cmake_parse_arguments(T "" "NAME;SCRIPT;TIMEOUT" "ARGS;LABELS;DEPENDS" ${ARGN})
  add_test(NAME ${T_NAME} COMMAND ${NODE_EXECUTABLE} ${T_SCRIPT} ${T_ARGS})
  quorvel_test_folder()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}"
    ENVIRONMENT "NODE_PATH=${QUORVEL_DOUBLES_DIR}/node_modules")
  if(T_TIMEOUT)
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  endif()
endfunction()

# ctest's slots are half processors: tools/test.sh runs ctest -j twice the
# processors, and a test holds PROCESSORS 2, one processor, unless its folder
# gives it another figure (quorvel_test_processors): 1 to one that mostly waits,
# so that it runs beside another, more to one of several busy processes. The
# default is set at the end of each folder that declares tests, on the tests
# given none; the top folder checks that every folder with tests has it.
function(quorvel_test_defaults)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(t IN LISTS tests)
    get_test_property(${t} PROCESSORS p)
    if(NOT p)
      set_tests_properties(${t} PROPERTIES PROCESSORS 2)
    endif()
  endforeach()
endfunction()
function(quorvel_test_folder)
  get_property(done DIRECTORY PROPERTY QUORVEL_TEST_FOLDER)
  if(NOT done)
    set_property(DIRECTORY PROPERTY QUORVEL_TEST_FOLDER TRUE)
    cmake_language(DEFER CALL quorvel_test_defaults)
  endif()
endfunction()
function(quorvel_check_test_folders dir)
  get_property(tests DIRECTORY ${dir} PROPERTY TESTS)
  get_property(done DIRECTORY ${dir} PROPERTY QUORVEL_TEST_FOLDER)
  if(tests AND NOT done)
    message(FATAL_ERROR "${dir} declares tests without quorvel_test_folder(): they would hold no processor")
  endif()
  get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subs)
    quorvel_check_test_folders(${sub})
  endforeach()
endfunction()

# quorvel_test_processors(NAME SLOTS [NAME SLOTS ...]): a test's PROCESSORS in
# half processors, from its processor time against its wall time measured on
# two processors. Names not registered in this folder are skipped.
function(quorvel_test_processors)
  while(ARGN)
    list(POP_FRONT ARGN name slots)
    if(TEST ${name})
      set_tests_properties(${name} PROPERTIES PROCESSORS ${slots})
    endif()
  endwhile()
endfunction()

# quorvel_test_costs(NAME SECONDS [NAME SECONDS ...]): the seconds a test took
# in a CI run, as its COST, so a tree that has not timed its tests yet (a fresh
# clone) starts the longest first instead of last. Names not registered in this
# folder are skipped.
function(quorvel_test_costs)
  while(ARGN)
    list(POP_FRONT ARGN name seconds)
    if(TEST ${name})
      set_tests_properties(${name} PROPERTIES COST ${seconds})
    endif()
  endwhile()
endfunction()
