# Included by the root CMakeLists.txt when HALVORN_CORE_ONLY is on: the tests
# of the Qt-free core.
if(NOT HALVORN_BUILD_TESTS)
  return()
endif()

enable_testing()
if(WIN32)
  # The core's test programs carry the C++ runtime, libgcc and winpthread
  # inside, so they run under wine without hunting for the compiler's DLLs.
  add_link_options(-static)
endif()
include(${PROJECT_SOURCE_DIR}/cmake/halvorn_gtest.cmake)
add_subdirectory(tests)
