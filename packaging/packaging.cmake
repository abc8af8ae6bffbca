# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The embedding-service authors
# What `cmake --install` and the Debian package (`cpack -G DEB`) put on a machine: the service in
# bin/, the two developer programs in bin/ under names prefixed with the package name (so that
# no other "tokenize" on a user's PATH is shadowed), a manual page for each in share/man/man1/,
# and README, LICENSE and NOTICE in share/doc/<package>/. The static libraries and headers are
# internals of the build and are not installed: the service is a program, not a library.
include(GNUInstallDirs)

set(EMBED_PACKAGE_NAME embedding-service)
set(EMBED_PACKAGE_MAINTAINER
    "Seed 5232ac7b maintainers <maintainers@users.noreply.c-seed-5232ac7b.example>"
    CACHE STRING "Maintainer field of the Debian package")
set(EMBED_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${EMBED_PACKAGE_NAME})

install(TARGETS embedding_service RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

foreach(tool make_model tokenize)
  string(REPLACE "_" "-" installed "${EMBED_PACKAGE_NAME}-${tool}")
  install(PROGRAMS $<TARGET_FILE:${tool}> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME ${installed})
  # install(PROGRAMS) copies the file as built; strip it as install(TARGETS) strips the service
  # (`cmake --install --strip`, and always in the package).
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\"
                      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${installed}\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()")
endforeach()

install(FILES README.md LICENSE NOTICE DESTINATION ${EMBED_DOC_DIR})

# The Python side, for the system Python (standard library only): the client package where
# Debian's python3 looks for packages, the corpus tool as a program, and the examples the README
# shows in share/doc/<package>/examples/ (each finds the package from where it is installed).
install(FILES python/embedding_client/__init__.py DESTINATION lib/python3/dist-packages/embedding_client)
install(PROGRAMS examples/embed_corpus.py DESTINATION ${CMAKE_INSTALL_BINDIR}
        RENAME ${EMBED_PACKAGE_NAME}-embed-corpus)
install(FILES examples/host.py examples/search.py DESTINATION ${EMBED_DOC_DIR}/examples)

# A manual page for each program, compressed as Debian installs them (gzip -9n: no name or time
# stamp, so the package reproduces); man reads them the same way under any prefix.
find_program(EMBED_GZIP gzip REQUIRED)
set(man_pages)
foreach(page embedding_service.1 embedding-service-make-model.1 embedding-service-tokenize.1
             embedding-service-embed-corpus.1)
  set(source ${CMAKE_CURRENT_LIST_DIR}/man/${page})
  set(compressed ${PROJECT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${compressed}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
                     COMMAND sh -c "\"$0\" -9nc \"$1\" >\"$2\"" ${EMBED_GZIP} ${source} ${compressed}
                     DEPENDS ${source} VERBATIM)
  list(APPEND man_pages ${compressed})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The Debian package. Its copyright file and changelog are Debian's own documents and are
# added only to the package, by packaging/debian_docs.cmake.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${EMBED_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${EMBED_PACKAGE_MAINTAINER})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3")  # the corpus tool and the client package
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION "A small program that a host application starts as a child process with
--model-dir DIR and talks to over its standard input and output: one JSON
request per line, one JSON response per line, strictly in order. It turns
texts into unit-length vectors of 384 float32 values with a BERT encoder
(config.json, tokenizer.json and model.safetensors in the model directory),
computed on the CPU so that the same inputs give the same bits on every
x86-64 machine. It computes on one thread (two on machines of 8 CPUs or
more) and lowers its scheduling priority; see embedding_service(1).
The package also has embedding-service-embed-corpus, which embeds a file of
texts with several service processes (shards, resume, merge), the Python
client package embedding_client that it is built on, with examples of its
use, and two developer programs: embedding-service-make-model writes
synthetic model directories, embedding-service-tokenize prints the token
ids the service would embed.")
set(CPACK_INSTALL_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian_docs.cmake)
# Read by debian_docs.cmake, which runs inside cpack and sees only CPACK_ variables.
set(CPACK_EMBED_DOC_DIR ${EMBED_DOC_DIR})
set(CPACK_EMBED_COPYRIGHT ${CMAKE_CURRENT_LIST_DIR}/copyright)
include(CPack)
