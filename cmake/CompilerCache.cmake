# A compiler cache and a faster linker when the machine has them. The cache lives
# outside the clone and hashes paths relative to the source root, so a fresh
# clone on the same machine reuses what an earlier build there compiled.
# Sources that pull bytes in with .incbin are never served from the cache:
# ccache refuses them, so an embedded page is never stale.
option(QUORVEL_CCACHE "Use ccache when it is installed" ON)
option(QUORVEL_LLD "Link with lld when it is installed" ON)

set(_cache_dir "$ENV{CCACHE_DIR}")
if(_cache_dir STREQUAL "")
  if(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(_cache_dir "$ENV{XDG_CACHE_HOME}/ccache")
  else()
    set(_cache_dir "$ENV{HOME}/.cache/ccache")
  endif()
endif()

# Build steps other than compiles whose outputs another build folder may reuse
# (tools/build-cache/cached-step.sh) keep them beside the compiler cache, so a
# run given an empty compiler cache starts with none either.
get_filename_component(_step_cache_default "${_cache_dir}" DIRECTORY)
set(QUORVEL_STEP_CACHE "${_step_cache_default}/quorvel-steps" CACHE PATH
  "Folder of build step outputs shared by build folders (empty: none)")

if(QUORVEL_CCACHE)
  find_program(QUORVEL_CCACHE_PROGRAM ccache)
  if(QUORVEL_CCACHE_PROGRAM)
    set(_launcher
      ${CMAKE_COMMAND} -E env
      CCACHE_DIR=${_cache_dir}
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
      CCACHE_NOHASHDIR=1
      CCACHE_COMPILERCHECK=content
      CCACHE_MAXSIZE=20G
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${QUORVEL_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
    message(STATUS "ccache: ${QUORVEL_CCACHE_PROGRAM} (cache ${_cache_dir})")
  endif()
endif()

if(QUORVEL_LLD)
  find_program(QUORVEL_LLD_PROGRAM ld.lld)
  if(QUORVEL_LLD_PROGRAM)
    include(CheckLinkerFlag)
    check_linker_flag(CXX "-fuse-ld=lld" QUORVEL_HAVE_LLD)
    if(QUORVEL_HAVE_LLD)
      add_link_options("-fuse-ld=lld")
    endif()
  endif()
endif()
