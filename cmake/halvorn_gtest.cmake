# GoogleTest for the tests: the system's, or in a cross build (Windows) its
# source compiled for the target along with them, since Debian ships
# GoogleTest for the build machine only; its source (libgtest-dev installs
# it in /usr/src/googletest) builds for any target.
if(CMAKE_CROSSCOMPILING)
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
