# What `cmake --install` puts under the prefix: the public headers under
# include/tarq/ (the platform's tarq/Errors.h among them), the static
# libraries, the CMake package (lib/cmake/tarq), tarq.pc, and the README,
# docs/ and examples/ under share/doc/tarq. The platform's and the
# subsystems' own headers stay behind.
include(CMakePackageConfigHelpers)

set(TARQ_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarq)

# The static libraries in an order that links in one pass: each before every
# library it calls. tarq.pc lists them so.
set(TARQ_LINK_ORDER tarq_foundry tarq_archive tarq_preflight tarq_recipe tarq_catalogue tarq_ableton
                    tarq_digest tarq_core tarq_platform)
get_property(TARQ_EXPORTED GLOBAL PROPERTY TARQ_EXPORTED_TARGETS)
foreach(target IN LISTS TARQ_EXPORTED)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "STATIC_LIBRARY" AND NOT target IN_LIST TARQ_LINK_ORDER)
    message(FATAL_ERROR "${target} is missing from TARQ_LINK_ORDER in cmake/Install.cmake")
  endif()
endforeach()

# The parts a caller may ask for with find_package(tarq COMPONENTS ...), each
# the target tarq::NAME: every library above but the platform layer, whose
# own headers are not installed, and tarq::library, all of them.
set(TARQ_COMPONENTS ${TARQ_LINK_ORDER})
list(REMOVE_ITEM TARQ_COMPONENTS tarq_platform)
list(PREPEND TARQ_COMPONENTS tarq_library)
list(TRANSFORM TARQ_COMPONENTS REPLACE "^tarq_" "")

install(TARGETS ${TARQ_EXPORTED} EXPORT tarqTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/Platform/public/tarq ${PROJECT_SOURCE_DIR}/Core/include/tarq
                  ${PROJECT_SOURCE_DIR}/Library/include/tarq
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/include/tarq/Version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarq)
install(EXPORT tarqTargets NAMESPACE tarq:: DESTINATION ${TARQ_PACKAGE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tarqConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/package/tarqConfig.cmake INSTALL_DESTINATION ${TARQ_PACKAGE_DIR})
# Before 1.0 a new minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/tarqConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/tarqConfig.cmake ${PROJECT_BINARY_DIR}/package/tarqConfigVersion.cmake
        DESTINATION ${TARQ_PACKAGE_DIR})

# tarq.pc finds the prefix from its own folder, so the installed tree may be
# moved.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(TARQ_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(TARQ_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(TARQ_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH up /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" up "${up}")
  set(TARQ_PC_PREFIX "\${pcfiledir}/${up}")
  set(TARQ_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(TARQ_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
list(TRANSFORM TARQ_LINK_ORDER PREPEND "-l" OUTPUT_VARIABLE TARQ_PC_LIBS)
list(JOIN TARQ_PC_LIBS " " TARQ_PC_LIBS)
configure_file(${CMAKE_CURRENT_LIST_DIR}/tarq.pc.in ${PROJECT_BINARY_DIR}/package/tarq.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/tarq.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The documentation the headers and the README send a caller to; the example
# builds from there as it does from the source tree. Inside another project
# GNUInstallDirs may have named CMAKE_INSTALL_DOCDIR after that project, whose
# own files are not ours to replace.
if(PROJECT_IS_TOP_LEVEL)
  set(TARQ_DOC_DIR ${CMAKE_INSTALL_DOCDIR})
else()
  set(TARQ_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/tarq)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${TARQ_DOC_DIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs ${PROJECT_SOURCE_DIR}/examples DESTINATION ${TARQ_DOC_DIR})
