# The tests' loopback addresses are written 127.0.X.Y and run as 127.N.X.Y, N
# this build tree's QUORVEL_TEST_NET, so the tests of two trees on one machine
# never bind the same address. N is picked once from a hash of the build folder,
# passing over those another tree on this machine holds: each tree keeps a claim
# in /tmp/quorvel-test-nets/N naming its build folder, and a claim whose tree is
# gone or has moved to another N is free again. 77 is left to the local service
# (127.77.*). The functions also run in script mode (cmake/test_net_check.cmake).

# Whether net N is held in CLAIMS by a live tree other than TREE.
function(quorvel_test_net_taken claims tree n out)
  set(${out} "" PARENT_SCOPE)
  if(NOT EXISTS ${claims}/${n})
    return()
  endif()
  file(READ ${claims}/${n} other)
  string(STRIP "${other}" other)
  if(other STREQUAL tree OR NOT EXISTS ${other}/CMakeCache.txt)
    return()
  endif()
  file(STRINGS ${other}/CMakeCache.txt held REGEX "^QUORVEL_TEST_NET:STRING=${n}$")
  if(held)
    set(${out} ${other} PARENT_SCOPE)
  endif()
endfunction()

# The net a new tree takes: its folder's hash, or the next one free.
function(quorvel_test_net_pick claims tree out)
  string(SHA256 hash "${tree}")
  string(SUBSTRING ${hash} 0 6 hash)
  math(EXPR n "0x${hash} % 254 + 1")
  foreach(try RANGE 253)
    quorvel_test_net_taken(${claims} ${tree} ${n} taken)
    if(NOT taken AND NOT n EQUAL 77)
      break()
    endif()
    math(EXPR n "${n} % 254 + 1")
  endforeach()
  set(${out} ${n} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  return()
endif()

# Picked and claimed under the claims folder's lock. Claims are written only
# into a folder of this user's that nobody else may write to: in another's, a
# planted link would have the claim overwrite whatever file it points to.
set(_claims /tmp/quorvel-test-nets)
file(MAKE_DIRECTORY ${_claims})
execute_process(COMMAND id -u OUTPUT_VARIABLE _uid OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND stat -L -c "%u %a" ${_claims} OUTPUT_VARIABLE _owner OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _stat)
set(_locked 1)
if(_stat EQUAL 0 AND _owner MATCHES "^${_uid} [0-7]*[0-7][0145][0145]$" AND NOT IS_SYMLINK ${_claims})
  file(LOCK ${_claims}/.lock GUARD FILE TIMEOUT 30 RESULT_VARIABLE _locked)
endif()
if(NOT DEFINED CACHE{QUORVEL_TEST_NET})
  quorvel_test_net_pick(${_claims} ${CMAKE_BINARY_DIR} _n)
  set(QUORVEL_TEST_NET ${_n} CACHE STRING "Second octet of the tests' loopback addresses (127.N.X.Y, 1-254), this tree's own")
endif()
if(NOT QUORVEL_TEST_NET MATCHES "^[0-9]+$" OR QUORVEL_TEST_NET LESS 1 OR QUORVEL_TEST_NET GREATER 254)
  message(FATAL_ERROR "QUORVEL_TEST_NET must be a number from 1 to 254, not '${QUORVEL_TEST_NET}'")
endif()
quorvel_test_net_taken(${_claims} ${CMAKE_BINARY_DIR} ${QUORVEL_TEST_NET} _other)
if(_other)
  message(WARNING "QUORVEL_TEST_NET ${QUORVEL_TEST_NET} is held by ${_other} too: their tests can collide")
elseif(_locked EQUAL 0)
  file(REMOVE ${_claims}/${QUORVEL_TEST_NET})
  file(WRITE ${_claims}/${QUORVEL_TEST_NET} "${CMAKE_BINARY_DIR}\n")
endif()
if(_locked EQUAL 0)
  file(LOCK ${_claims}/.lock RELEASE)
endif()
set(QUORVEL_TEST_LOOPBACK 127.${QUORVEL_TEST_NET})

# Every test CTest runs sees the tree's net (read by the tests' address helpers:
# common/testing/test_net.hpp, runtime/page/test/runtime_gui.py).
file(WRITE ${CMAKE_BINARY_DIR}/test-net.cmake "set(ENV{QUORVEL_TEST_NET} ${QUORVEL_TEST_NET})\n")

# Called once every folder is added: each folder's test file includes the
# above, so ctest run in any folder of the tree sets it.
function(quorvel_test_net_everywhere dir)
  set_property(DIRECTORY ${dir} APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_BINARY_DIR}/test-net.cmake)
  get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subs)
    quorvel_test_net_everywhere(${sub})
  endforeach()
endfunction()
