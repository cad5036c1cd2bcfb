# Install rules: the libraries, the headers callers include as
# <quendle/...>, a CMake package (find_package(Quendle) gives
# Quendle::quendle and Quendle::engine), a pkg-config file and the tools.
include(CMakePackageConfigHelpers)

set(QUENDLE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quendle)

install(TARGETS quendle_lib quendle_read
  EXPORT QuendleTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

# What callers need: the engine, the point type and the numerical kit, the
# classic reader, the reading interface with its byte sources, the version.
# The format readers' internals stay private.
install(FILES
  ${PROJECT_SOURCE_DIR}/src/engine/Confo_Lett.h
  ${PROJECT_SOURCE_DIR}/src/engine/XYZ.h
  ${PROJECT_SOURCE_DIR}/src/engine/Computation_Utility.h
  ${PROJECT_SOURCE_DIR}/src/engine/Letter_Alphabet.h
  ${PROJECT_SOURCE_DIR}/src/engine/Letter_Encoder.h
  ${PROJECT_SOURCE_DIR}/src/engine/Quendle.h
  ${PROJECT_SOURCE_DIR}/src/read/Structure_Reader.h
  ${PROJECT_SOURCE_DIR}/src/read/Byte_Source.h
  ${PROJECT_BINARY_DIR}/generated/Quendle_Version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quendle)

install(EXPORT QuendleTargets
  NAMESPACE Quendle::
  FILE QuendleTargets.cmake
  DESTINATION ${QUENDLE_CMAKE_DIR})

configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/QuendleConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/QuendleConfig.cmake
  INSTALL_DESTINATION ${QUENDLE_CMAKE_DIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/package/QuendleConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/package/QuendleConfig.cmake
  ${PROJECT_BINARY_DIR}/package/QuendleConfigVersion.cmake
  DESTINATION ${QUENDLE_CMAKE_DIR})

# pkg-config: the prefix is found from the file's own place, so the package
# works wherever `cmake --install --prefix` puts it.
file(RELATIVE_PATH QUENDLE_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" QUENDLE_PC_TO_PREFIX "${QUENDLE_PC_TO_PREFIX}")
set(QUENDLE_PC_REQUIRES zlib)
if(QUENDLE_ISAL)
  set(QUENDLE_PC_REQUIRES "zlib, libisal")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/quendle.pc.in
  ${PROJECT_BINARY_DIR}/package/quendle.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/quendle.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS Quendle RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET quendle-batch)
  install(TARGETS quendle-batch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET quendle-ensemble)
  install(TARGETS quendle-ensemble RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
foreach(quendle_tool quendle-compare quendle-index quendle-search)
  if(TARGET ${quendle_tool})
    install(TARGETS ${quendle_tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
