# cmake -DCLAIMS=DIR -P test_net_check.cmake: the pick of a tree's test net in a
# scratch claims folder: two trees get different nets, also when the second
# one's hash lands on the first's; a claim whose tree is gone or moved is free.
include(${CMAKE_CURRENT_LIST_DIR}/TestNet.cmake)
file(REMOVE_RECURSE ${CLAIMS})
file(MAKE_DIRECTORY ${CLAIMS})
set(failures 0)
# expect(WHAT CONDITION...): CONDITION as if() reads it.
function(expect what)
  if(${ARGN})
    message(STATUS "ok   ${what}")
  else()
    message(STATUS "FAIL ${what}")
    math(EXPR failures "${failures} + 1")
    set(failures ${failures} PARENT_SCOPE)
  endif()
endfunction()
# A tree as configuring makes it: its cache holds its net, its claim names it.
function(make_tree tree out)
  quorvel_test_net_pick(${CLAIMS} ${tree} n)
  file(WRITE ${tree}/CMakeCache.txt "QUORVEL_TEST_NET:STRING=${n}\n")
  file(WRITE ${CLAIMS}/${n} "${tree}\n")
  set(${out} ${n} PARENT_SCOPE)
endfunction()

make_tree(${CLAIMS}/a a)
quorvel_test_net_pick(${CLAIMS} ${CLAIMS}/a again)
expect("a tree keeps its own net (${a})" a EQUAL again)
expect("the net is 1-254 and not 77" a GREATER 0 AND a LESS 255 AND NOT a EQUAL 77)

# b's hash lands on a's net: b takes the next free one.
quorvel_test_net_pick(${CLAIMS} ${CLAIMS}/b b_hash)
file(WRITE ${CLAIMS}/${b_hash} "${CLAIMS}/a\n")
file(WRITE ${CLAIMS}/a/CMakeCache.txt "QUORVEL_TEST_NET:STRING=${b_hash}\n")
make_tree(${CLAIMS}/b b)
expect("a second tree whose hash is taken gets another net (${b_hash} -> ${b})" NOT b EQUAL b_hash)
math(EXPR next "${b_hash} % 254 + 1")
if(next EQUAL 77)
  set(next 78)
endif()
expect("it is the next free one" b EQUAL next)

# a moved to another net (-DQUORVEL_TEST_NET): its old claim is free.
file(WRITE ${CLAIMS}/a/CMakeCache.txt "QUORVEL_TEST_NET:STRING=200\n")
quorvel_test_net_taken(${CLAIMS} ${CLAIMS}/c ${b_hash} held)
expect("a claim whose tree moved is free" NOT held)
# b deleted: its claim is free; while it lives it is held.
quorvel_test_net_taken(${CLAIMS} ${CLAIMS}/c ${b} held)
expect("a live tree's claim is held" held STREQUAL "${CLAIMS}/b")
file(REMOVE_RECURSE ${CLAIMS}/b)
quorvel_test_net_taken(${CLAIMS} ${CLAIMS}/c ${b} held)
expect("a claim whose tree is gone is free" NOT held)

file(REMOVE_RECURSE ${CLAIMS})
if(failures)
  message(FATAL_ERROR "${failures} check(s) failed")
endif()
