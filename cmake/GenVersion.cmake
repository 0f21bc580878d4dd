# Writes the build's version texts into OUT (a C++ source) at build time.
# The file is rewritten only when the source revision changes, so an
# unchanged checkout does not relink; the date is the build date of that
# revision.
execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY "${SRC}"
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR commit STREQUAL "")
  set(commit "unknown")
endif()
execute_process(COMMAND git status --porcelain --untracked-files=no WORKING_DIRECTORY "${SRC}"
                OUTPUT_VARIABLE dirty OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT dirty STREQUAL "")
  set(commit "${commit}-dirty")
endif()
set(old_commit "")
if(EXISTS "${OUT}")
  file(STRINGS "${OUT}" lines REGEX "kCommit\\[\\] = ")
  string(REGEX REPLACE ".*kCommit\\[\\] = \"([^\"]*)\".*" "\\1" old_commit "${lines}")
endif()
if(NOT old_commit STREQUAL commit)
  string(TIMESTAMP date "%Y-%m-%dT%H:%M:%SZ" UTC)
  file(WRITE "${OUT}" "// Generated at build time; do not edit.\n"
       "namespace quorb::version::build {\n"
       "extern const char kName[] = \"${NAME}\";\n"
       "extern const char kCommit[] = \"${commit}\";\n"
       "extern const char kDate[] = \"${date}\";\n"
       "}  // namespace quorb::version::build\n")
endif()
