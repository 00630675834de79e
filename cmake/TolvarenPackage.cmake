# The installed program and its Debian package (`make package`, CPack's DEB
# generator): the executable in /usr/bin, the desktop entry, the icon in the
# hicolor theme, the AppStream metadata and the package's documentation. The
# page and the tray pictures are compiled into the program, so nothing else
# is installed. Only the executable is built for an install or a package, not
# the tests and benchmarks.
include(GNUInstallDirs)
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(TOLVAREN_APP_ID com.tolvaren.client)
set(linux_resources ${PROJECT_SOURCE_DIR}/resources/linux)

install(TARGETS tolvaren RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${linux_resources}/${TOLVAREN_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${linux_resources}/${TOLVAREN_APP_ID}.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/32x32.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps RENAME ${TOLVAREN_APP_ID}.png)
string(TIMESTAMP TOLVAREN_RELEASE_DATE "%Y-%m-%d" UTC)
configure_file(${linux_resources}/${TOLVAREN_APP_ID}.metainfo.xml ${CMAKE_BINARY_DIR}/${TOLVAREN_APP_ID}.metainfo.xml
               @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/${TOLVAREN_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Debian wants the copyright file and a compressed changelog in the package's
# documentation folder (changelog.gz: a package without a Debian revision).
set(package_docs ${CMAKE_BINARY_DIR}/package-docs)
file(MAKE_DIRECTORY ${package_docs})
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${package_docs}/changelog
     "tolvaren (${PROJECT_VERSION}) stable; urgency=medium\n\n"
     "  * Tolvaren ${PROJECT_VERSION}.\n\n"
     " -- Tolvaren developers <packages@tolvaren.invalid>  ${changelog_date}\n")
execute_process(COMMAND gzip -9 -n -f -k ${package_docs}/changelog RESULT_VARIABLE gzip_failed)
if(gzip_failed)
  message(FATAL_ERROR "gzip could not compress the package's changelog")
endif()
install(FILES ${linux_resources}/copyright ${package_docs}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvaren)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps local folders in step with folders in cloud storage")
set(CPACK_PACKAGE_DESCRIPTION
    "Tolvaren plans every sync as a batch before it applies it, guards against\n"
    "mass deletion, keeps a trash and a version history of local files, can undo\n"
    "a batch and turns changes on both sides into conflicts. It drives rclone.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "Tolvaren developers <packages@tolvaren.invalid>")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "rclone")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
