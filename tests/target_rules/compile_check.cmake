# Compile one snippet without linking and compare the outcome with what is
# expected.
#   cmake -DCOMPILER=c++ -DSOURCE=file.cpp -DFLAGS="-I..|-D..." -DEXPECT=pass|fail
#         [-DMATCH=regex] -P compile_check.cmake
# EXPECT=fail passes only when the compiler refuses the snippet with a
# diagnostic that matches MATCH, so that it fails for the reason meant.
string(REPLACE "|" ";" flags "${FLAGS}")
execute_process(
  COMMAND ${COMPILER} ${flags} -fsyntax-only ${SOURCE}
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE out)
if(EXPECT STREQUAL "pass")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the snippet should compile but does not:\n${out}")
  endif()
elseif(EXPECT STREQUAL "fail")
  if(rc EQUAL 0)
    message(FATAL_ERROR "the snippet compiles, but the headers should have refused it")
  endif()
  if(NOT out MATCHES "${MATCH}")
    message(FATAL_ERROR "the snippet fails, but not with a diagnostic matching '${MATCH}':\n${out}")
  endif()
else()
  message(FATAL_ERROR "EXPECT must be pass or fail")
endif()
