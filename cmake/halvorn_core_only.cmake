# Included by the root CMakeLists.txt when HALVORN_CORE_ONLY is on: the tests
# of the Qt-free core, with GoogleTest found on the system or, in a cross
# build, compiled from source for the target along with them.
if(NOT HALVORN_BUILD_TESTS)
  return()
endif()

enable_testing()
if(WIN32)
  # The core's test programs carry the C++ runtime, libgcc and winpthread
  # inside, so they run under wine without hunting for the compiler's DLLs.
  add_link_options(-static)
endif()
if(CMAKE_CROSSCOMPILING)
  # Debian ships GoogleTest for the build machine only; its source package
  # (libgtest-dev installs it here) builds for any target.
  set(HALVORN_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
      "GoogleTest source tree built into cross builds")
  if(NOT EXISTS ${HALVORN_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "No GoogleTest source at ${HALVORN_GTEST_SOURCE_DIR} (install libgtest-dev)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(${HALVORN_GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(library gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${library})
      add_library(GTest::${library} ALIAS ${library})
    endif()
  endforeach()
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)
add_subdirectory(tests)
