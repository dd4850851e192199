# Run as a test: the package version for each kind of version text the build
# can record (cmake/VelmarPackageVersion.cmake).
# Usage: cmake -DWORK=<scratch directory> -P package_version_test.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/VelmarPackageVersion.cmake)

# check(RELEASE MODULE REVISION MODIFIED DEBIAN TEXT)
function(check release module revision modified debian text)
  set(source ${WORK}/vcs_info.cpp)
  file(WRITE ${source} "extern const char vcsRevision[] = \"${revision}\";\n"
                       "extern const char vcsModified[] = \"${modified}\";\n")
  velmar_package_version(got "${release}" "${module}" ${source})
  if(NOT got STREQUAL debian OR NOT got_TEXT STREQUAL text)
    message(SEND_ERROR "release '${release}', module '${module}', revision '${revision}' "
                       "modified '${modified}': got '${got}' / '${got_TEXT}', expected '${debian}' / '${text}'")
  endif()
endfunction()

set(rev 0123456789abcdef0123456789abcdef01234567)
check(v0.3.7 "(devel)" ${rev} true 0.3.7 0.3.7)
check(1.2.0~rc1 "" "" "" 1.2.0~rc1 1.2.0~rc1)
check("" v2.0.1 ${rev} false 2.0.1 2.0.1)
check("" "(devel)" ${rev} false 0~dev.0123456 dev-0123456)
check("" "(devel)" ${rev} true 0~dev.0123456+dirty dev-0123456-dirty)
check("" "(devel)" "" "" 0~dev dev)
