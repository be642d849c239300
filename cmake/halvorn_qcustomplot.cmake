# QCustomPlot (Qt 6 build) for the plots, as the target
# QCustomPlotQt6::QCustomPlotQt6: the installed CMake package where one exists
# (Debian: libqcustomplot-dev), or, where none does (MSYS2 on Windows, see
# docs/windows.md), compiled into the program from QCustomPlot's source
# distribution, the two files qcustomplot.h and qcustomplot.cpp.
set(HALVORN_QCUSTOMPLOT_SOURCE_DIR "" CACHE PATH
    "Folder holding qcustomplot.h and qcustomplot.cpp, compiled into the program when set")
if(HALVORN_QCUSTOMPLOT_SOURCE_DIR)
  set(halvorn_qcp ${HALVORN_QCUSTOMPLOT_SOURCE_DIR})
  if(NOT EXISTS ${halvorn_qcp}/qcustomplot.cpp OR NOT EXISTS ${halvorn_qcp}/qcustomplot.h)
    message(FATAL_ERROR "HALVORN_QCUSTOMPLOT_SOURCE_DIR: no qcustomplot.h and qcustomplot.cpp in ${halvorn_qcp}")
  endif()
  # A static library needs neither QCUSTOMPLOT_COMPILE_LIBRARY nor
  # QCUSTOMPLOT_USE_LIBRARY: those export and import a QCustomPlot DLL.
  add_library(halvorn_qcustomplot STATIC ${halvorn_qcp}/qcustomplot.cpp ${halvorn_qcp}/qcustomplot.h)
  set_target_properties(halvorn_qcustomplot PROPERTIES AUTOMOC ON)
  target_include_directories(halvorn_qcustomplot SYSTEM PUBLIC ${halvorn_qcp})
  target_link_libraries(halvorn_qcustomplot PUBLIC Qt6::Widgets Qt6::PrintSupport)
  add_library(QCustomPlotQt6::QCustomPlotQt6 ALIAS halvorn_qcustomplot)
else()
  find_package(QCustomPlotQt6 REQUIRED)
endif()
