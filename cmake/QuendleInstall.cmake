# Install rules: the libraries, the headers callers include as
# <quendle/...>, a CMake package (find_package(Quendle) gives
# Quendle::read and Quendle::engine), a pkg-config file and the tools.
# Every library has one name: folder engine, target quendle_engine, file
# libquendle_engine.a, package target Quendle::engine; likewise read. The
# names of before stay as aliases: Quendle::quendle (of Quendle::read, in
# the package's Config file) and libquendle.a (a link to the engine's file).
include(CMakePackageConfigHelpers)

set(QUENDLE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quendle)

install(TARGETS quendle_engine quendle_read
  EXPORT QuendleTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# libquendle.a, which `-lquendle` link lines name: a relative link next to
# the engine's file, so it holds wherever the package is put.
get_target_property(quendle_engine_name quendle_engine OUTPUT_NAME)
set(quendle_old_engine ${PROJECT_BINARY_DIR}/package/${CMAKE_STATIC_LIBRARY_PREFIX}quendle${CMAKE_STATIC_LIBRARY_SUFFIX})
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
file(CREATE_LINK
  ${CMAKE_STATIC_LIBRARY_PREFIX}${quendle_engine_name}${CMAKE_STATIC_LIBRARY_SUFFIX}
  ${quendle_old_engine} SYMBOLIC)
install(FILES ${quendle_old_engine} DESTINATION ${CMAKE_INSTALL_LIBDIR})

# What callers need: the engine, the point type and the numerical kit, the
# classic reader, the reading interface with its byte sources, the version.
# The format readers' internals stay private. The headers keep their folders
# (include/quendle/engine, include/quendle/read), where their own includes
# find each other; a header of the same name at include/quendle/ forwards to
# each, so callers include <quendle/Confo_Lett.h> as before.
set(QUENDLE_PUBLIC_HEADERS
  engine/Confo_Lett.h engine/XYZ.h engine/Computation_Utility.h
  engine/Letter_Alphabet.h engine/Letter_Encoder.h engine/Quendle.h
  read/Structure_Reader.h read/Byte_Source.h read/Quendle_Version.h)
foreach(header ${QUENDLE_PUBLIC_HEADERS})
  get_filename_component(folder ${header} DIRECTORY)
  get_filename_component(name ${header} NAME)
  if(header STREQUAL "read/Quendle_Version.h")
    set(source ${PROJECT_BINARY_DIR}/generated/${header})
  else()
    set(source ${PROJECT_SOURCE_DIR}/src/${header})
  endif()
  install(FILES ${source} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quendle/${folder})
  set(forward ${PROJECT_BINARY_DIR}/package/forward/${name})
  file(WRITE ${forward}.new "// ${name}: forwards to the header in its library's folder.\n#include \"${header}\"\n")
  file(COPY_FILE ${forward}.new ${forward} ONLY_IF_DIFFERENT)
  install(FILES ${forward} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quendle)
endforeach()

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
