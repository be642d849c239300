# The Windows cross build's libraries: the cache scripts/windows-deps builds
# (Qt base, QCustomPlot's source, static zlib, minizip, expat, SQLite,
# libxlsxwriter, CLI11), named by HALVORN_WINDOWS_DEPS. Included by the root
# CMakeLists.txt in a cross build for Windows; the Qt found is the cache's,
# through its toolchain file (scripts/test_windows.sh shows the whole call).
set(HALVORN_WINDOWS_DEPS "" CACHE PATH "The Windows libraries built by scripts/windows-deps")
if(NOT HALVORN_WINDOWS_DEPS OR NOT EXISTS ${HALVORN_WINDOWS_DEPS}/.complete)
  message(FATAL_ERROR "Set HALVORN_WINDOWS_DEPS to the folder scripts/windows-deps printed "
                      "(scripts/windows-deps --print-prefix)")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${HALVORN_WINDOWS_DEPS} ${HALVORN_WINDOWS_DEPS}/qt)
list(APPEND CMAKE_PREFIX_PATH ${HALVORN_WINDOWS_DEPS} ${HALVORN_WINDOWS_DEPS}/qt)
# pkg-config reads the cache's .pc files and none of the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} ${HALVORN_WINDOWS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
if(NOT HALVORN_QCUSTOMPLOT_SOURCE_DIR)
  set(HALVORN_QCUSTOMPLOT_SOURCE_DIR ${HALVORN_WINDOWS_DEPS}/src/qcustomplot CACHE PATH "" FORCE)
endif()
set(CLI11_DIR ${HALVORN_WINDOWS_DEPS}/lib/cmake/CLI11 CACHE PATH "" FORCE)
set(SQLite3_INCLUDE_DIR ${HALVORN_WINDOWS_DEPS}/include CACHE PATH "" FORCE)
set(SQLite3_LIBRARY ${HALVORN_WINDOWS_DEPS}/lib/libsqlite3.a CACHE FILEPATH "" FORCE)
set(EXPAT_INCLUDE_DIR ${HALVORN_WINDOWS_DEPS}/include CACHE PATH "" FORCE)
set(EXPAT_LIBRARY ${HALVORN_WINDOWS_DEPS}/lib/libexpat.a CACHE FILEPATH "" FORCE)
# The DLLs a program built here needs at run time: Qt's and the compiler's.
set(HALVORN_WINDOWS_DLL_DIRS ${HALVORN_WINDOWS_DEPS}/qt/bin ${HALVORN_WINDOWS_DEPS}/runtime)
