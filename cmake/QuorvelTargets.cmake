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

# gcc collects its garbage less often: a unit's Asio coroutines, compiled
# unoptimised under the sanitizers, would otherwise spend a tenth of the
# compile in it (for about a third more memory at its peak).
set(QUORVEL_GCC_FLAGS "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(QUORVEL_GCC_FLAGS --param=ggc-min-expand=100 --param=ggc-min-heapsize=524288)
endif()

option(QUORVEL_PCH "Precompile the standard, JSON, Boost.Asio and GoogleTest headers" ON)
option(QUORVEL_BATCH "Compile a target's sources together in batches" ON)
set(QUORVEL_BATCH_SIZE 8 CACHE STRING "Sources of one target compiled as one unit")

# Our own targets: warnings and sanitizers, and the shared precompiled header
# (PCH lib, the default, test, or none).
function(quorvel_target_settings target)
  cmake_parse_arguments(S "" "PCH" "" ${ARGN})
  # -pthread as GTK's and PulseAudio's flags carry it, and Asio's settings, on
  # every unit: one precompiled header then serves them all. Asio and Beast are
  # compiled once, in quorvel_boost (cmake/boost_src.cpp).
  target_compile_options(${target} PRIVATE ${QUORVEL_WARNINGS} ${QUORVEL_SAN_FLAGS}
    $<$<COMPILE_LANGUAGE:CXX>:${QUORVEL_GCC_FLAGS} -pthread>)
  target_compile_definitions(${target} PRIVATE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_SEPARATE_COMPILATION
    BOOST_BEAST_SEPARATE_COMPILATION)
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  if(QUORVEL_TEST_BUILD)
    target_compile_definitions(${target} PUBLIC QUORVEL_TEST_BUILD=1)
  endif()
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "OBJECT_LIBRARY" AND NOT target STREQUAL "quorvel_boost")
    target_link_libraries(${target} PRIVATE quorvel_boost)
  endif()
  # Executables are compiled -fPIE, libraries -fPIC: a header for each.
  if(NOT S_PCH)
    set(S_PCH lib)
  endif()
  if(type STREQUAL "EXECUTABLE" AND S_PCH STREQUAL "lib")
    set(S_PCH exe)
  endif()
  if(QUORVEL_PCH AND CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang)$" AND NOT S_PCH STREQUAL "none")
    target_precompile_headers(${target} REUSE_FROM quorvel_pch_${S_PCH})
  endif()
  if(QUORVEL_BATCH)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL quorvel_batch_sources ${target})")
  endif()
endfunction()

# Asio and Beast compiled once for all our targets; and one precompiled header
# per set of flags, built once and reused by every one of our targets: what
# most of our units include, directly or through our headers. Called once the
# packages are found.
function(quorvel_shared_targets)
  if(QUORVEL_PCH AND CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang)$")
    quorvel_pch_donors()
  endif()
  add_library(quorvel_boost STATIC ${CMAKE_SOURCE_DIR}/cmake/boost_src.cpp)
  quorvel_target_settings(quorvel_boost)
  target_link_libraries(quorvel_boost PUBLIC Boost::headers Threads::Threads)
  add_library(quorvel_boost_ssl STATIC ${CMAKE_SOURCE_DIR}/cmake/boost_ssl_src.cpp)
  quorvel_target_settings(quorvel_boost_ssl)
  target_link_libraries(quorvel_boost_ssl PUBLIC OpenSSL::SSL OpenSSL::Crypto)
endfunction()

function(quorvel_pch_donors)
  set(std algorithm array atomic chrono condition_variable cstddef cstdint cstdio cstdlib
      cstring deque filesystem fstream functional iostream map memory mutex optional set
      sstream string string_view thread utility vector)
  set(asio any_io_executor awaitable cancellation_signal co_spawn detached executor_work_guard
      io_context post steady_timer strand this_coro thread_pool use_awaitable ip/tcp)
  set(headers)
  foreach(h ${std})
    list(APPEND headers <${h}>)
  endforeach()
  list(APPEND headers <nlohmann/json.hpp>)
  foreach(h ${asio})
    list(APPEND headers <boost/asio/${h}.hpp>)
  endforeach()
  foreach(kind lib exe test)
    set(t quorvel_pch_${kind})
    add_library(${t} OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
    quorvel_target_settings(${t} PCH none)
    if(NOT kind STREQUAL "lib")
      # Compiled as executables' units are.
      set_target_properties(${t} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
      target_compile_options(${t} PRIVATE -fPIE)
    endif()
    target_link_libraries(${t} PRIVATE nlohmann_json::nlohmann_json Boost::headers)
    set(list ${headers})
    if(kind STREQUAL "test")
      target_link_libraries(${t} PRIVATE GTest::gtest)
      list(APPEND list <gtest/gtest.h>)
    endif()
    target_precompile_headers(${t} PRIVATE ${list})
  endforeach()
endfunction()

# Deferred to the end of the target's folder: its C++ sources in the source tree
# that carry no properties of their own are compiled QUORVEL_BATCH_SIZE at a
# time, in a unit that includes each by its path from the source root, so the
# unit reads the same in every clone (the compiler cache hits in another
# folder) and the Asio code the sources share is compiled once per batch. A
# source with QUORVEL_NO_BATCH set stays alone.
function(quorvel_batch_sources target)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(batchable)
  foreach(src ${srcs})
    if(NOT src MATCHES "\\.cpp$" OR src MATCHES "^\\$<")
      continue()
    endif()
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${dir})
    string(FIND "${abs}" "${CMAKE_SOURCE_DIR}/" at)
    string(FIND "${abs}" "${CMAKE_BINARY_DIR}/" in_build)
    if(NOT at EQUAL 0 OR in_build EQUAL 0)
      continue()
    endif()
    get_source_file_property(generated ${src} TARGET_DIRECTORY ${target} GENERATED)
    get_source_file_property(deps ${src} TARGET_DIRECTORY ${target} OBJECT_DEPENDS)
    get_source_file_property(defs ${src} TARGET_DIRECTORY ${target} COMPILE_DEFINITIONS)
    get_source_file_property(opts ${src} TARGET_DIRECTORY ${target} COMPILE_OPTIONS)
    get_source_file_property(incs ${src} TARGET_DIRECTORY ${target} INCLUDE_DIRECTORIES)
    get_source_file_property(alone ${src} TARGET_DIRECTORY ${target} QUORVEL_NO_BATCH)
    if(generated OR deps OR defs OR opts OR incs OR alone)
      continue()
    endif()
    list(APPEND batchable ${src})
  endforeach()
  list(LENGTH batchable n)
  if(n LESS 2)
    return()
  endif()
  list(REMOVE_ITEM srcs ${batchable})
  # As many units as the size asks for, the sources spread evenly over them.
  math(EXPR batches "(${n} + ${QUORVEL_BATCH_SIZE} - 1) / ${QUORVEL_BATCH_SIZE}")
  math(EXPR per "(${n} + ${batches} - 1) / ${batches}")
  set(i 0)
  set(text "")
  set(count 0)
  set(units)
  foreach(src ${batchable})
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${dir})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    string(APPEND text "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL per)
      set(unit ${CMAKE_CURRENT_BINARY_DIR}/batch/${target}_${i}.cpp)
      file(CONFIGURE OUTPUT ${unit} CONTENT "${text}")
      list(APPEND units ${unit})
      math(EXPR i "${i} + 1")
      set(text "")
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    set(unit ${CMAKE_CURRENT_BINARY_DIR}/batch/${target}_${i}.cpp)
    file(CONFIGURE OUTPUT ${unit} CONTENT "${text}")
    list(APPEND units ${unit})
  endif()
  # gcc takes the included sources for headers, and a header's types must not
  # hold ones of an unnamed namespace; in these units they are the sources'.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_source_files_properties(${units} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
  endif()
  set_target_properties(${target} PROPERTIES SOURCES "${srcs};${units}")
endfunction()

# quorvel_test(NAME name SOURCES a.cpp ... LIBS lib ... LABELS unit common ...)
function(quorvel_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  quorvel_target_settings(${T_NAME} PCH test)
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

# quorvel_test_pairs(PROPERTY NAME VALUE [NAME VALUE ...]): one test property
# from name and value pairs. Names not registered in this folder are skipped.
function(quorvel_test_pairs property)
  while(ARGN)
    list(POP_FRONT ARGN name value)
    if(TEST ${name})
      set_tests_properties(${name} PROPERTIES ${property} ${value})
    endif()
  endwhile()
endfunction()

# quorvel_test_processors(NAME SLOTS [NAME SLOTS ...]): a test's PROCESSORS in
# half processors, from its processor time against its wall time measured on
# two processors.
function(quorvel_test_processors)
  quorvel_test_pairs(PROCESSORS ${ARGN})
endfunction()

# quorvel_test_costs(NAME SECONDS [NAME SECONDS ...]): the seconds a test took
# in a CI run, as its COST, so a tree that has not timed its tests yet (a fresh
# clone) starts the longest first instead of last.
function(quorvel_test_costs)
  quorvel_test_pairs(COST ${ARGN})
endfunction()
