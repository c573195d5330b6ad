# mbedTLS, for the secure channel's TLS server: Debian's source package, which tools/setup.sh
# unpacks outside the tree, cross-compiled here as static libraries with the project's
# toolchain. It is built as a project of its own (ExternalProject), so that neither side's
# compile options reach the other, with its own default configuration, and its libraries are
# offered as imported targets: corvnet::mbedtls, corvnet::mbedx509 and corvnet::mbedcrypto.
include(ExternalProject)

set(CORVNET_MBEDTLS_VERSION_FILE ${CMAKE_SOURCE_DIR}/tools/mbedtls-version)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CORVNET_MBEDTLS_VERSION_FILE})
file(STRINGS ${CORVNET_MBEDTLS_VERSION_FILE} CORVNET_MBEDTLS_DEBIAN_VERSION REGEX "^[^#]")
string(REGEX REPLACE "-.*" "" CORVNET_MBEDTLS_VERSION "${CORVNET_MBEDTLS_DEBIAN_VERSION}")

if(DEFINED ENV{CORVNET_CACHE} AND NOT "$ENV{CORVNET_CACHE}" STREQUAL "")
    set(mbedtls_cache $ENV{CORVNET_CACHE})
else()
    set(mbedtls_cache $ENV{HOME}/.cache/corvnet)
endif()
set(mbedtls_default_source ${mbedtls_cache}/mbedtls-${CORVNET_MBEDTLS_VERSION})
# A tree left at the default follows the default when tools/mbedtls-version moves on.
if(DEFINED CACHE{CORVNET_MBEDTLS_SOURCE_DEFAULT}
   AND CORVNET_MBEDTLS_SOURCE STREQUAL CORVNET_MBEDTLS_SOURCE_DEFAULT)
    set(CORVNET_MBEDTLS_SOURCE ${mbedtls_default_source} CACHE PATH "" FORCE)
endif()
set(CORVNET_MBEDTLS_SOURCE_DEFAULT ${mbedtls_default_source} CACHE INTERNAL "")
set(CORVNET_MBEDTLS_SOURCE ${mbedtls_default_source} CACHE PATH
    "The unpacked mbedTLS source tree (tools/setup.sh puts it there)")

set(mbedtls_build_info ${CORVNET_MBEDTLS_SOURCE}/include/mbedtls/build_info.h)
if(NOT EXISTS ${CORVNET_MBEDTLS_SOURCE}/CMakeLists.txt OR NOT EXISTS ${mbedtls_build_info})
    message(FATAL_ERROR "The mbedTLS source is not in ${CORVNET_MBEDTLS_SOURCE}: run "
        "tools/setup.sh, which fetches it there, or set CORVNET_MBEDTLS_SOURCE to a tree of "
        "mbedTLS ${CORVNET_MBEDTLS_VERSION}.")
endif()
file(STRINGS ${mbedtls_build_info} mbedtls_version_line
    REGEX "^#define MBEDTLS_VERSION_STRING ")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" mbedtls_found_version "${mbedtls_version_line}")
if(NOT mbedtls_found_version STREQUAL CORVNET_MBEDTLS_VERSION)
    message(FATAL_ERROR "${CORVNET_MBEDTLS_SOURCE} holds mbedTLS ${mbedtls_found_version}; "
        "the build wants ${CORVNET_MBEDTLS_VERSION} (tools/mbedtls-version): run "
        "tools/setup.sh.")
endif()

# Debian's tree names its revision; the build tree carries it, since a newer revision unpacks
# files older than the objects made from the last one.
set(mbedtls_changelog ${CORVNET_MBEDTLS_SOURCE}/debian/changelog)
if(EXISTS ${mbedtls_changelog})
    file(STRINGS ${mbedtls_changelog} mbedtls_changelog_line LIMIT_COUNT 1)
    string(REGEX REPLACE "^[^(]*\\(([^)]*)\\).*" "\\1" mbedtls_found_revision
        "${mbedtls_changelog_line}")
    if(NOT mbedtls_found_revision STREQUAL CORVNET_MBEDTLS_DEBIAN_VERSION)
        message(FATAL_ERROR "${CORVNET_MBEDTLS_SOURCE} holds Debian's mbedtls "
            "${mbedtls_found_revision}; the build wants ${CORVNET_MBEDTLS_DEBIAN_VERSION} "
            "(tools/mbedtls-version): run tools/setup.sh.")
    endif()
endif()

set(mbedtls_toolchain ${CMAKE_TOOLCHAIN_FILE})
if(NOT IS_ABSOLUTE ${mbedtls_toolchain})
    set(mbedtls_toolchain ${CMAKE_BINARY_DIR}/${mbedtls_toolchain})
endif()
string(REGEX REPLACE "[^A-Za-z0-9.+-]" "_" mbedtls_revision "${CORVNET_MBEDTLS_DEBIAN_VERSION}")
set(mbedtls_prefix ${CMAKE_BINARY_DIR}/mbedtls-${mbedtls_revision})
set(mbedtls_libraries mbedtls mbedx509 mbedcrypto)
set(mbedtls_byproducts)
foreach(lib ${mbedtls_libraries})
    list(APPEND mbedtls_byproducts ${mbedtls_prefix}/lib/lib${lib}.a)
endforeach()
# Warnings stay warnings: a newer compiler must not break the build over another project's code.
ExternalProject_Add(mbedtls_build
    SOURCE_DIR ${CORVNET_MBEDTLS_SOURCE}
    BINARY_DIR ${mbedtls_prefix}/build
    PREFIX ${mbedtls_prefix}
    INSTALL_DIR ${mbedtls_prefix}
    CMAKE_ARGS
        -DCMAKE_TOOLCHAIN_FILE=${mbedtls_toolchain}
        -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
        -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
        -DCMAKE_INSTALL_PREFIX=<INSTALL_DIR>
        -DCMAKE_INSTALL_LIBDIR=lib
        -DUSE_STATIC_MBEDTLS_LIBRARY=ON
        -DUSE_SHARED_MBEDTLS_LIBRARY=OFF
        -DENABLE_PROGRAMS=OFF
        -DENABLE_TESTING=OFF
        -DMBEDTLS_FATAL_WARNINGS=OFF
    BUILD_BYPRODUCTS ${mbedtls_byproducts})

# The imported targets' include folder has to exist before the first build fills it.
file(MAKE_DIRECTORY ${mbedtls_prefix}/include)
foreach(lib ${mbedtls_libraries})
    add_library(corvnet::${lib} STATIC IMPORTED GLOBAL)
    set_target_properties(corvnet::${lib} PROPERTIES
        IMPORTED_LOCATION ${mbedtls_prefix}/lib/lib${lib}.a
        INTERFACE_INCLUDE_DIRECTORIES ${mbedtls_prefix}/include)
    add_dependencies(corvnet::${lib} mbedtls_build)
endforeach()
# What each library needs after it: the TLS layer's network module takes WS2_32, the crypto
# library's entropy source BCRYPT.
set_property(TARGET corvnet::mbedtls PROPERTY INTERFACE_LINK_LIBRARIES corvnet::mbedx509 ws2_32)
set_property(TARGET corvnet::mbedx509 PROPERTY INTERFACE_LINK_LIBRARIES corvnet::mbedcrypto)
set_property(TARGET corvnet::mbedcrypto PROPERTY INTERFACE_LINK_LIBRARIES bcrypt)
