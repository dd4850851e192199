# Included by cpack once per generator (CPACK_PROJECT_CONFIG_FILE): the
# package version from what the build recorded, and for the zip made beside a
# native release build, the Windows programs of its cross build.
include(${CPACK_VELMAR_VERSION_SCRIPT})
velmar_package_version(version "${CPACK_VELMAR_RELEASE_VERSION}" "${CPACK_VELMAR_MODULE_VERSION}"
                       "${CPACK_VELMAR_VCS_SOURCE}")
set(CPACK_PACKAGE_VERSION "${version}")
if(CPACK_GENERATOR STREQUAL "ZIP")
  set(CPACK_PACKAGE_FILE_NAME "velmar-${version_TEXT}-windows-x86_64")
  if(NOT CPACK_VELMAR_WINDOWS_BUILD STREQUAL "")
    set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_VELMAR_WINDOWS_BUILD};velmar;ALL;/")
    set(CPACK_PACKAGING_INSTALL_PREFIX "/")
  endif()
endif()
