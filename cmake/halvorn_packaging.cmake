# Install rules and the Debian package of the program (CPack DEB generator).
# scripts/package configures, builds and runs cpack, then checks the result
# with lintian, desktop-file-validate and appstreamcli.
#
# The package holds the logger, its workbook packer (a helper program in
# /usr/libexec/halvorn-data-logger), the simulated board (as halvorn-board-sim,
# for trying the logger without a board), a desktop entry, the icon in the
# hicolor theme, AppStream metadata, the copyright file and the changelog.
# Its dependencies are computed from the binaries by dpkg-shlibdeps, so
# whatever the program links (Qt, QCustomPlot, libxlsxwriter, SQLite, zlib)
# is required with the versions it was built against.

include(GNUInstallDirs)

set(HALVORN_APP_ID local.halvorn.DataLogger)
set(HALVORN_PACKAGE_NAME halvorn-data-logger)
set(halvorn_packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
set(halvorn_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${HALVORN_PACKAGE_NAME})
# Directories in the package are 0755 whatever the umask of the build.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS halvorn-data-logger RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The helper that packs workbooks, started by the logger and by nobody else:
# in the package's own libexec folder, where the logger looks for it.
install(TARGETS halvorn-workbook-packer RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/${HALVORN_PACKAGE_NAME})

if(TARGET board_sim)
  # The build tree keeps the name board_sim for the scripts; installed, the
  # board gets a name that says whose it is.
  install(PROGRAMS $<TARGET_FILE:board_sim> DESTINATION ${CMAKE_INSTALL_BINDIR}
          RENAME halvorn-board-sim)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\"
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/halvorn-board-sim\")
    endif()")
endif()

install(FILES ${halvorn_packaging_dir}/${HALVORN_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${halvorn_packaging_dir}/${HALVORN_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${halvorn_packaging_dir}/icons/halvorn-data-logger.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size 16 24 32 48 64 128 256 512)
  install(FILES ${halvorn_packaging_dir}/icons/halvorn-data-logger-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME halvorn-data-logger.png)
endforeach()

# Debian wants the changelog and the manual pages compressed with gzip -9 and
# no time stamp; configure_file makes a changed source trigger a new configure.
find_program(HALVORN_GZIP gzip REQUIRED)
set(halvorn_compressed_dir ${PROJECT_BINARY_DIR}/packaging)
foreach(source changelog halvorn-data-logger.1 halvorn-board-sim.1)
  configure_file(${halvorn_packaging_dir}/${source} ${halvorn_compressed_dir}/${source} COPYONLY)
  execute_process(COMMAND ${HALVORN_GZIP} -9nf ${halvorn_compressed_dir}/${source} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
install(FILES ${halvorn_compressed_dir}/changelog.gz ${halvorn_packaging_dir}/copyright
        DESTINATION ${halvorn_doc_dir})
install(FILES ${halvorn_compressed_dir}/halvorn-data-logger.1.gz ${halvorn_compressed_dir}/halvorn-board-sim.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The changelog's newest entry names the version being packaged.
file(STRINGS ${halvorn_packaging_dir}/changelog halvorn_changelog_top LIMIT_COUNT 1)
if(NOT halvorn_changelog_top MATCHES "^${HALVORN_PACKAGE_NAME} \\(${PROJECT_VERSION}\\) ")
  message(WARNING "packaging/changelog does not start with version ${PROJECT_VERSION}: "
                  "add an entry for it before packaging")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${HALVORN_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Halvorn")
# The .example domain is reserved for placeholders: put the project's real
# address here (and in packaging/changelog and packaging/copyright).
set(CPACK_PACKAGE_CONTACT "Halvorn developers <dev@halvorn.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "two-channel temperature logger for an acquisition board")
set(CPACK_PACKAGE_DESCRIPTION
"Halvorn Data Logger records two temperature channels from an acquisition
board connected over a serial port at 1,000,000 baud. It shows the latest
readings and live curves, filters them with a zero-phase Butterworth low-pass
whose cutoff it can tune automatically, sets the board's sampling frequency
and saves the whole record, raw and filtered, as an Excel workbook.

A simulated board, halvorn-board-sim, is included for trying the program
without hardware.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
