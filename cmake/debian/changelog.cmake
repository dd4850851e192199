# Run at install time (install(CODE) sets the inputs): writes the changelog a
# Debian package must carry, one entry for the version being installed,
# compressed with the name and time left out.
# Inputs: VELMAR_RELEASE_VERSION, VELMAR_MODULE_VERSION, VELMAR_VCS_SOURCE,
# VELMAR_MAINTAINER, VELMAR_GZIP, VELMAR_VERSION_SCRIPT, VELMAR_DOCDIR.
include(${VELMAR_VERSION_SCRIPT})
velmar_package_version(version "${VELMAR_RELEASE_VERSION}" "${VELMAR_MODULE_VERSION}"
                       "${VELMAR_VCS_SOURCE}")
# The time honours SOURCE_DATE_EPOCH, so that a package can be rebuilt alike.
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${VELMAR_DOCDIR}")
file(MAKE_DIRECTORY "${dir}")
file(WRITE "${dir}/changelog"
     "velmar (${version}) unstable; urgency=medium\n\n"
     "  * Packaged from the velmar source tree, version ${version}.\n\n"
     " -- ${VELMAR_MAINTAINER}  ${date}\n")
execute_process(COMMAND ${VELMAR_GZIP} -9nf "${dir}/changelog" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip ${dir}/changelog failed")
endif()
message(STATUS "Installing: ${dir}/changelog.gz")
