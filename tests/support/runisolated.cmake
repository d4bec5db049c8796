# Runs a test program from a private copy in a fresh directory, so the files it keeps beside itself
# (update.ini, where the updater looks for it) are its own even when two test runs share a build.
# Usage: cmake -DPROGRAM=<path> -DWORKDIR=<dir in the build tree> -P runisolated.cmake
execute_process(COMMAND mktemp -d "${WORKDIR}/isolated-XXXXXX"
                OUTPUT_VARIABLE dir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE made)
if(NOT made EQUAL 0)
  message(FATAL_ERROR "cannot make a directory for ${PROGRAM}")
endif()
get_filename_component(name "${PROGRAM}" NAME)
file(COPY "${PROGRAM}" DESTINATION "${dir}")
execute_process(COMMAND "${dir}/${name}" RESULT_VARIABLE result)
file(REMOVE_RECURSE "${dir}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${name} ended with ${result}")
endif()
