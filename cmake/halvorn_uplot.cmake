# uPlot, the chart library of the live page (docs/remote.md): one pinned
# version from npm, checked against its known digest, unpacked into the build
# tree and embedded in the program as a resource. It is fetched once per build
# tree at configure time (npm is installed by scripts/deps.sh); a cached copy
# in HALVORN_UPLOT_TARBALL (a path to uplot-<version>.tgz) is used instead
# when given, for machines without the registry.
set(HALVORN_UPLOT_VERSION 1.6.32)
set(HALVORN_UPLOT_SHA256 4b8a8191e425658e3ea8c8c1314b0fc679c861ee3a1af2b20c7b16ba50b5133d)
set(HALVORN_UPLOT_TARBALL "" CACHE FILEPATH "uplot-${HALVORN_UPLOT_VERSION}.tgz to use instead of fetching it with npm")

set(halvorn_uplot_dir ${PROJECT_BINARY_DIR}/third_party/uplot)
set(halvorn_uplot_tgz ${halvorn_uplot_dir}/uplot-${HALVORN_UPLOT_VERSION}.tgz)

function(halvorn_uplot_check_digest file out)
  file(SHA256 "${file}" digest)
  if(digest STREQUAL HALVORN_UPLOT_SHA256)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

set(halvorn_uplot_ok FALSE)
if(EXISTS ${halvorn_uplot_tgz})
  halvorn_uplot_check_digest(${halvorn_uplot_tgz} halvorn_uplot_ok)
endif()
if(NOT halvorn_uplot_ok)
  file(MAKE_DIRECTORY ${halvorn_uplot_dir})
  if(HALVORN_UPLOT_TARBALL)
    file(COPY_FILE ${HALVORN_UPLOT_TARBALL} ${halvorn_uplot_tgz})
  else()
    find_program(HALVORN_NPM npm)
    if(NOT HALVORN_NPM)
      message(FATAL_ERROR "npm is needed to fetch uPlot ${HALVORN_UPLOT_VERSION} for the live page "
                          "(scripts/deps.sh installs it), or set HALVORN_UPLOT_TARBALL")
    endif()
    message(STATUS "Fetching uPlot ${HALVORN_UPLOT_VERSION} with npm")
    execute_process(COMMAND ${HALVORN_NPM} pack --silent uplot@${HALVORN_UPLOT_VERSION}
                    WORKING_DIRECTORY ${halvorn_uplot_dir}
                    RESULT_VARIABLE npm_result OUTPUT_QUIET ERROR_VARIABLE npm_error)
    if(NOT npm_result EQUAL 0)
      message(FATAL_ERROR "npm could not fetch uplot@${HALVORN_UPLOT_VERSION}: ${npm_error}")
    endif()
  endif()
  halvorn_uplot_check_digest(${halvorn_uplot_tgz} halvorn_uplot_ok)
  if(NOT halvorn_uplot_ok)
    file(REMOVE ${halvorn_uplot_tgz})
    message(FATAL_ERROR "uplot-${HALVORN_UPLOT_VERSION}.tgz does not have the pinned SHA-256 digest")
  endif()
  file(REMOVE_RECURSE ${halvorn_uplot_dir}/package)
  file(ARCHIVE_EXTRACT INPUT ${halvorn_uplot_tgz} DESTINATION ${halvorn_uplot_dir})
endif()
foreach(f dist/uPlot.iife.min.js dist/uPlot.min.css LICENSE)
  if(NOT EXISTS ${halvorn_uplot_dir}/package/${f})
    message(FATAL_ERROR "uPlot's package lacks ${f}")
  endif()
endforeach()
set(HALVORN_UPLOT_PACKAGE_DIR ${halvorn_uplot_dir}/package)
