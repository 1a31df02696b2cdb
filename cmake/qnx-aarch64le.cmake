# Cross build for the Raspberry Pi on QNX OS 8.0 (64-bit Arm, little-endian)
# with the QNX SDP 8.0 compiler drivers. The SDP's environment script sets
# QNX_HOST (the host tools) and QNX_TARGET (the target's headers and libraries).
#   source ~/qnx800/qnxsdp-env.sh
#   cmake --preset qnx-aarch64le && cmake --build --preset qnx-aarch64le
if(NOT DEFINED ENV{QNX_HOST} OR NOT DEFINED ENV{QNX_TARGET})
  message(FATAL_ERROR "QNX_HOST/QNX_TARGET unset: source the SDP 8.0 qnxsdp-env.sh first")
endif()

set(CMAKE_SYSTEM_NAME QNX)
set(CMAKE_SYSTEM_VERSION 8.0.0)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(QNX_HOST "$ENV{QNX_HOST}")
set(QNX_TARGET "$ENV{QNX_TARGET}")
# Said in one line here, before CMake's own compiler check gives a screenful.
foreach(driver qcc q++)
  if(NOT EXISTS "${QNX_HOST}/usr/bin/${driver}")
    message(FATAL_ERROR "no ${driver} in QNX_HOST=${QNX_HOST}/usr/bin: source the qnxsdp-env.sh of an installed SDP 8.0")
  endif()
endforeach()

# qcc/q++ pick the target's compiler and libraries from -V<target>.
set(CMAKE_C_COMPILER "${QNX_HOST}/usr/bin/qcc")
set(CMAKE_C_COMPILER_TARGET gcc_ntoaarch64le)
set(CMAKE_CXX_COMPILER "${QNX_HOST}/usr/bin/q++")
set(CMAKE_CXX_COMPILER_TARGET gcc_ntoaarch64le_cxx)

# Headers and libraries come from the target tree only; programs from the host.
set(CMAKE_FIND_ROOT_PATH "${QNX_TARGET}" "${QNX_TARGET}/aarch64le")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
