# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
# Run by cpack while it stages the Debian package (CPACK_INSTALL_SCRIPTS): adds the two files
# Debian expects in /usr/share/doc/<package>/ of every package, the copyright file and, for a
# package without a Debian revision, changelog.gz. A plain `cmake --install` does not run this.
# cpack stages the package under DESTDIR, with the packaging prefix (/usr) below it.
if("$ENV{DESTDIR}" STREQUAL "")
  message(FATAL_ERROR "debian_docs.cmake runs inside cpack only")
endif()
set(doc "$ENV{DESTDIR}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_EMBED_DOC_DIR}")
file(MAKE_DIRECTORY "${doc}")
file(COPY_FILE "${CPACK_EMBED_COPYRIGHT}" "${doc}/copyright")
file(CHMOD "${doc}/copyright" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# One entry for the packaged version, dated now (or at SOURCE_DATE_EPOCH when that is set),
# compressed without a name or time stamp in the gzip header so that the package reproduces.
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${doc}/changelog" "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium

  * Version ${CPACK_PACKAGE_VERSION}, packaged by CPack from the project's sources.

 -- ${CPACK_PACKAGE_CONTACT}  ${date}
")
execute_process(COMMAND gzip -9nf "${doc}/changelog" COMMAND_ERROR_IS_FATAL ANY)
file(CHMOD "${doc}/changelog.gz" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
