# What `cmake --install` puts under the prefix: the public headers under
# include/tarq/ (the platform's tarq/Errors.h among them), the libraries
# (static, or shared with BUILD_SHARED_LIBS), the CMake package
# (lib/cmake/tarq), tarq.pc, tarq_library_cli under bin/ (with TARQ_TOOL),
# and the README, docs/ and examples/ under share/doc/tarq. The platform's
# and the subsystems' own headers stay behind. Each file is in one of two
# components (cmake --install --component NAME): Runtime, what the tool and
# a program linked to shared libraries of ours need to run (the tool, the
# shared libraries by their versioned names, the README); Development, the
# rest (headers, archives, the libraries' unversioned names, the package,
# tarq.pc, docs/ and examples/).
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

# tarq_exported_links(OUT TARGET): the exported targets that TARGET links
# directly, by their export names.
function(tarq_exported_links out target)
  set(names)
  get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  foreach(link IN LISTS links)
    if(NOT TARGET ${link})
      continue()
    endif()
    get_target_property(aliased ${link} ALIASED_TARGET)
    if(aliased)
      set(link ${aliased})
    endif()
    if(link IN_LIST TARQ_EXPORTED)
      get_target_property(name ${link} EXPORT_NAME)
      list(APPEND names ${name})
    endif()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# Each exported target has an export set and a file of its own,
# tarq-NAME-targets.cmake, so that the package's configuration imports only
# the targets the asked components link, each in the directory that asks,
# after looking up there the system package it links (tarq::sqlite3 needs
# SQLite::SQLite3 where it is imported). A caller may ask in more than one
# directory (the core at its top, the catalogue in a subdirectory): each
# imports what it does not see yet. The configuration gets, for each target,
# what it links (links_NAME) and the system packages it looks up
# (packages_NAME, names in cmake/tarqConfig.cmake.in), and an order of them
# all in which each follows every one it links (TARQ_IMPORT_ORDER).
set(TARQ_IMPORT_TABLE)
set(TARQ_IMPORT_ORDER)
set(TARQ_IMPORT_PENDING ${TARQ_EXPORTED})
while(TARQ_IMPORT_PENDING)
  set(progress OFF)
  foreach(target IN LISTS TARQ_IMPORT_PENDING)
    get_target_property(name ${target} EXPORT_NAME)
    tarq_exported_links(links ${target})
    set(ready ON)
    foreach(link IN LISTS links)
      if(NOT link IN_LIST TARQ_IMPORT_ORDER)
        set(ready OFF)
      endif()
    endforeach()
    if(NOT ready)
      continue()
    endif()
    list(APPEND TARQ_IMPORT_ORDER ${name})
    list(REMOVE_ITEM TARQ_IMPORT_PENDING ${target})
    set(progress ON)
    if(links)
      string(APPEND TARQ_IMPORT_TABLE "  set(links_${name} ${links})\n")
    endif()
    get_target_property(package ${target} TARQ_PACKAGE)
    if(package)
      string(APPEND TARQ_IMPORT_TABLE "  set(packages_${name} Threads ${package})\n")
    endif()
    install(TARGETS ${target} EXPORT tarq_${name} ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
            LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development)
    install(EXPORT tarq_${name} NAMESPACE tarq:: DESTINATION ${TARQ_PACKAGE_DIR} FILE tarq-${name}-targets.cmake
            COMPONENT Development)
  endforeach()
  if(NOT progress)
    message(FATAL_ERROR "the exported targets ${TARQ_IMPORT_PENDING} link each other in a cycle")
  endif()
endwhile()

# The tool; in a shared build it finds the libraries from where it lies.
if(TARQ_TOOL)
  if(BUILD_SHARED_LIBS)
    file(RELATIVE_PATH to_libraries ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set_target_properties(tarq_library_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${to_libraries}")
  endif()
  install(TARGETS tarq_library_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/Platform/public/tarq ${PROJECT_SOURCE_DIR}/Core/include/tarq
                  ${PROJECT_SOURCE_DIR}/Library/include/tarq
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/include/tarq/Version.h ${PROJECT_BINARY_DIR}/include/tarq/Export.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarq COMPONENT Development)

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
        DESTINATION ${TARQ_PACKAGE_DIR} COMPONENT Development)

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
# Each library by its file's name in the configuration installed, Debug's
# postfix included; with a multi-config generator the configuration
# installed last writes tarq.pc.
set(TARQ_PC_LIBS)
foreach(library IN LISTS TARQ_LINK_ORDER)
  if(TARGET ${library}_shared)
    set(library ${library}_shared)
  endif()
  list(APPEND TARQ_PC_LIBS "-l$<TARGET_FILE_BASE_NAME:${library}>")
endforeach()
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
configure_file(${CMAKE_CURRENT_LIST_DIR}/tarq.pc.in ${PROJECT_BINARY_DIR}/package/tarq.pc.in @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/package/$<CONFIG>/tarq.pc INPUT ${PROJECT_BINARY_DIR}/package/tarq.pc.in)
install(FILES ${PROJECT_BINARY_DIR}/package/$<CONFIG>/tarq.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT Development)

# The documentation the headers and the README send a caller to; the example
# builds from there as it does from the source tree. Inside another project
# GNUInstallDirs may have named CMAKE_INSTALL_DOCDIR after that project, whose
# own files are not ours to replace.
if(PROJECT_IS_TOP_LEVEL)
  set(TARQ_DOC_DIR ${CMAKE_INSTALL_DOCDIR})
else()
  set(TARQ_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/tarq)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${TARQ_DOC_DIR} COMPONENT Runtime)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs ${PROJECT_SOURCE_DIR}/examples DESTINATION ${TARQ_DOC_DIR}
        COMPONENT Development)
