# corvos_man_date(VAR PAGE): sets VAR to the date (YYYY-MM-DD) for the .TH
# line of the manual page whose source is PAGE. Two builds of one source tree
# give the same page:
#   * CORVOS_MAN_DATE, when set (-DCORVOS_MAN_DATE=2026-01-31), is used as it is;
#   * else SOURCE_DATE_EPOCH in the environment, the reproducible-builds
#     convention (string(TIMESTAMP) honours it);
#   * else the date of the last commit of the source tree, in a git checkout;
#   * else the modification time of PAGE, which a release tarball keeps.
include_guard(GLOBAL)
find_package(Git QUIET)

function(corvos_man_date var page)
  set(date "${CORVOS_MAN_DATE}")
  if(date STREQUAL "" AND DEFINED ENV{SOURCE_DATE_EPOCH})
    string(TIMESTAMP date "%Y-%m-%d" UTC)
  endif()
  if(date STREQUAL "" AND Git_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
    execute_process(
      COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1 --format=%cd --date=short
      OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT date MATCHES "^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
      set(date "")
    endif()
  endif()
  if(date STREQUAL "")
    file(TIMESTAMP ${page} date "%Y-%m-%d" UTC)
  endif()
  set(${var} ${date} PARENT_SCOPE)
endfunction()
