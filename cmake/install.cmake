# Installing as a packaged tool: the two programs, a manual page per command (made from the
# command tree at build time, so --help and the pages never disagree), the completion scripts
# exactly as `quillora completion SHELL` prints them, and a Debian package of all that through
# CPack (scripts/package).
include(GNUInstallDirs)

set(QUILLORA_PACKAGE_MAINTAINER "Quillora CLI team <cli@quillora.com>"
    CACHE STRING "Maintainer of the Debian package")
# The day the pages and the package carry; SOURCE_DATE_EPOCH fixes it for a repeatable build.
string(TIMESTAMP MAN_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP CHANGELOG_DATE "%a, %d %b %Y 00:00:00 +0000" UTC)

# quillora-man writes the pages of the command tree; it is a build tool, not installed.
add_executable(quillora-man EXCLUDE_FROM_ALL man/generate.cpp)
target_link_libraries(quillora-man PRIVATE quillora_man quillora_core)

find_program(GZIP_PROGRAM gzip REQUIRED)
set(MAN_PAGES_DIR ${CMAKE_BINARY_DIR}/man/man1)
set(MAN_EXTRA_PAGES "")
if(TARGET quillora-sandbox)
  configure_file(man/quillora-sandbox.1.in ${CMAKE_BINARY_DIR}/man/quillora-sandbox.1 @ONLY)
  list(APPEND MAN_EXTRA_PAGES ${CMAKE_BINARY_DIR}/man/quillora-sandbox.1)
endif()
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/man/pages.stamp
  COMMAND ${CMAKE_COMMAND} -DGENERATOR=$<TARGET_FILE:quillora-man> "-DDATE=${MAN_DATE}"
          "-DEXTRA=${MAN_EXTRA_PAGES}" -DGZIP=${GZIP_PROGRAM} -DOUT=${MAN_PAGES_DIR}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/man_pages.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/man/pages.stamp
  DEPENDS quillora-man ${MAN_EXTRA_PAGES} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/man_pages.cmake
  COMMENT "Writing the manual pages"
  VERBATIM)
add_custom_target(man-pages ALL DEPENDS ${CMAKE_BINARY_DIR}/man/pages.stamp)

set(COMPLETIONS_DIR ${CMAKE_BINARY_DIR}/completions)
set(COMPLETION_FILES
  ${COMPLETIONS_DIR}/quillora ${COMPLETIONS_DIR}/_quillora ${COMPLETIONS_DIR}/quillora.fish)
add_custom_command(
  OUTPUT ${COMPLETION_FILES}
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:quillora> -DOUT=${COMPLETIONS_DIR}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/completion_scripts.cmake
  DEPENDS quillora ${CMAKE_CURRENT_SOURCE_DIR}/cmake/completion_scripts.cmake
  COMMENT "Writing the completion scripts"
  VERBATIM)
add_custom_target(completion-scripts ALL DEPENDS ${COMPLETION_FILES})

# The changelog every Debian package carries (gzipped, like the pages).
configure_file(packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${GZIP_PROGRAM} -9nkf ${CMAKE_BINARY_DIR}/packaging/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(package-docs ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)

# Everything the install rules take; `cmake --install` and cpack build nothing themselves.
add_custom_target(installables)
add_dependencies(installables quillora man-pages completion-scripts package-docs)
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS quillora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET quillora-sandbox)
  install(TARGETS quillora-sandbox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  add_dependencies(installables quillora-sandbox)
endif()
install(DIRECTORY ${MAN_PAGES_DIR}/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Where each shell's completion loader looks without any set-up.
install(FILES ${COMPLETIONS_DIR}/quillora
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${COMPLETIONS_DIR}/_quillora DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${COMPLETIONS_DIR}/quillora.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Directories made by the install step get 0755 whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${QUILLORA_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${QUILLORA_WEB_ORIGIN}/cli)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl is loaded on the first request, so the linker (and shlibdeps) never sees it; 7.85
# brought the protocol options the client sets. The CA bundle is what HTTPS is checked against.
# libcurl4 is the OpenSSL build, so its libssl3 brings the libcrypto that SHA-256 is loaded from.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates, libcurl4 (>= 7.85)")
# Also loaded when first used, and only by some commands: libjq for --jq, libsecret for the
# keyring (without it the key is kept in the configuration file). xdg-open only for the commands
# that open a browser. libsndfile and libebur128, which check and --verify load, are linked by
# quillora-sandbox, so shlibdeps makes them dependencies.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libjq1 (>= 1.6), libsecret-1-0")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "xdg-utils")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "command-line client for the Quillora audio post-production service")
# Lines of at most 72 characters: dpkg shows them indented by one.
set(CPACK_PACKAGE_DESCRIPTION
  "quillora sends recordings to the Quillora web service for processing
(leveling, loudness normalization, noise and reverb reduction, cutting,
speech recognition, multitrack mixing), follows the processing and
fetches the results. It streams large uploads, continues broken
downloads, prints JSON for scripts and completes its commands in bash,
zsh and fish.

quillora-sandbox, a local simulator of the service, comes with it for
trying the client and testing scripts offline.")
include(CPack)
