# What `cmake --install` puts under the prefix: the public headers under
# include/tarq/, the static libraries, the CMake package (lib/cmake/tarq) and
# tarq.pc. The platform's and the subsystems' own headers stay behind.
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

install(TARGETS ${TARQ_EXPORTED} EXPORT tarqTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/Core/include/tarq ${PROJECT_SOURCE_DIR}/Library/include/tarq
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
