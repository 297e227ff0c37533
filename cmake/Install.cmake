# What `cmake --install` puts under the prefix: the public headers under
# include/tarq/ (the platform's tarq/Errors.h among them), the libraries
# (static, or shared with BUILD_SHARED_LIBS), the CMake package
# (lib/cmake/tarq), tarq.pc, and the README, docs/ and examples/ under
# share/doc/tarq. The platform's and the subsystems' own headers stay behind.
include(CMakePackageConfigHelpers)

set(TARQ_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarq)

# The libraries in an order that links in one pass: each before every
# library it calls; tarq.pc lists them so. In a static build the platform's
# parts follow the components, in a shared build the components hold them.
set(TARQ_LINK_ORDER ${TARQ_COMPONENT_TARGETS})
if(NOT BUILD_SHARED_LIBS)
  list(APPEND TARQ_LINK_ORDER tarq_platform_plist tarq_platform_store tarq_platform)
endif()
get_property(TARQ_EXPORTED GLOBAL PROPERTY TARQ_EXPORTED_TARGETS)
foreach(target IN LISTS TARQ_EXPORTED)
  get_target_property(type ${target} TYPE)
  string(REGEX REPLACE "_shared$" "" library ${target})
  if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT library IN_LIST TARQ_LINK_ORDER)
    message(FATAL_ERROR "${library} is missing from TARQ_LINK_ORDER in cmake/Install.cmake")
  endif()
endforeach()

# The parts a caller may ask for with find_package(tarq COMPONENTS ...), each
# the target tarq::NAME: every component and tarq::library, all of them.
set(TARQ_COMPONENTS ${TARQ_COMPONENT_TARGETS})
list(PREPEND TARQ_COMPONENTS tarq_library)
list(TRANSFORM TARQ_COMPONENTS REPLACE "^tarq_" "")

# tarq_packages_needed(OUT TARGET): the packages (TARQ_PACKAGE of the system
# wrappers) that TARGET's static library links, directly or through ours.
function(tarq_packages_needed out target)
  set(seen)
  set(packages)
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(package ${current} TARQ_PACKAGE)
    if(package)
      list(APPEND packages Threads ${package})
    endif()
    get_target_property(links ${current} INTERFACE_LINK_LIBRARIES)
    if(links)
      list(APPEND queue ${links})
    endif()
  endwhile()
  list(REMOVE_DUPLICATES packages)
  set(${out} ${packages} PARENT_SCOPE)
endfunction()

# What the package's configuration looks up for each component: in a static
# build the system libraries that the component's archives call, which every
# link needs; in a shared build nothing, the libraries linking their own.
set(TARQ_PACKAGE_NEEDS)
foreach(component IN LISTS TARQ_COMPONENTS)
  set(needs)
  if(NOT BUILD_SHARED_LIBS)
    if(component STREQUAL "library")
      tarq_packages_needed(needs tarq_static)
    else()
      tarq_packages_needed(needs tarq_${component})
    endif()
  endif()
  string(APPEND TARQ_PACKAGE_NEEDS "  set(needs_${component} ${needs})\n")
endforeach()

install(TARGETS ${TARQ_EXPORTED} EXPORT tarqTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/Platform/public/tarq ${PROJECT_SOURCE_DIR}/Core/include/tarq
                  ${PROJECT_SOURCE_DIR}/Library/include/tarq
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/include/tarq/Version.h ${PROJECT_BINARY_DIR}/include/tarq/Export.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarq)
install(EXPORT tarqTargets NAMESPACE tarq:: DESTINATION ${TARQ_PACKAGE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tarqConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/package/tarqConfig.cmake INSTALL_DESTINATION ${TARQ_PACKAGE_DIR})
# Before 1.0 a new minor version may change the interface, after it only a
# new major version: the SONAME says the same (TARQ_SOVERSION).
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(TARQ_COMPATIBILITY SameMinorVersion)
else()
  set(TARQ_COMPATIBILITY SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/tarqConfigVersion.cmake
                                 COMPATIBILITY ${TARQ_COMPATIBILITY})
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
# A static library's every link needs the system libraries, so a plain
# `pkg-config --libs tarq` lists them too; a shared library links its own.
if(BUILD_SHARED_LIBS)
  set(TARQ_PC_REQUIRES "Requires.private")
  set(TARQ_PC_LIBS_PRIVATE "Libs.private: -pthread")
else()
  set(TARQ_PC_REQUIRES "Requires")
  string(APPEND TARQ_PC_LIBS " -pthread")
  set(TARQ_PC_LIBS_PRIVATE "")
endif()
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
